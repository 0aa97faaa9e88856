export { del, get, post, put, query } from './http';
export { runPath } from './runs';
