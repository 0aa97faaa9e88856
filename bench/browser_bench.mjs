// What the browser benches share: their --backend, --web and --assets
// arguments, handed to the browser stories' service starter.

export const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, value, index, all) => (index % 2 === 0 ? [...pairs, [value.replace(/^--/, ''), all[index + 1]]] : pairs), []),
);
process.env.VELTRIN_BACKEND_EXE = args.backend;
process.env.VELTRIN_WEB_EXE = args.web;
process.env.VELTRIN_WEB_ASSETS = args.assets;
process.env.VELTRIN_UI_DIR ??= new URL('../web/ui', import.meta.url).pathname;
export const { startServices, launchBrowser } = await import('../tests/web/browser/support.mjs');
