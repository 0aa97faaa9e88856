// One way to call the back end through veltrin-web: same-origin requests with
// the session cookie; failures carry the back end's own Chinese message.

export class ApiError extends Error {
  readonly status: number;
  readonly code: string;
  constructor(status: number, code: string, message: string) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.code = code;
  }
  /** The back end has no such route yet (its plain 404 or 405, not a missing record). */
  get missing(): boolean {
    return this.status === 405 || (this.status === 404 && this.message === 'Not Found');
  }
}

const NETWORK_MESSAGE = '无法连接 Veltrin 本机服务。请确认它仍在运行，然后重试。';

async function toApiError(response: Response): Promise<ApiError> {
  let code = 'REQUEST_FAILED';
  let message = `请求失败（${response.status}）`;
  try {
    const body = await response.json();
    if (body && typeof body === 'object') {
      const error = (body as { error?: { code?: unknown; message?: unknown }; detail?: unknown }).error;
      if (error && typeof error.message === 'string') message = error.message;
      else if (typeof (body as { detail?: unknown }).detail === 'string') message = (body as { detail: string }).detail;
      if (error && typeof error.code === 'string') code = error.code;
    }
  } catch {
    // Not JSON: keep the status line.
  }
  if (response.status === 401 && code === 'SESSION_REQUIRED') window.dispatchEvent(new CustomEvent('veltrin:session-lost'));
  return new ApiError(response.status, code, message);
}

export interface RequestOptions {
  body?: unknown;
  headers?: Record<string, string>;
  /** Actions that change state get a key, so a repeated click or a retry after a lost answer acts once. */
  idempotent?: boolean;
  signal?: AbortSignal;
}

export function newIdempotencyKey(): string {
  return `ui-${crypto.randomUUID()}`;
}

async function send(method: string, path: string, options: RequestOptions, accept: string): Promise<Response> {
  const headers: Record<string, string> = { Accept: accept, ...options.headers };
  let body: string | undefined;
  if (options.body !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(options.body);
  }
  if (options.idempotent) headers['Idempotency-Key'] = newIdempotencyKey();
  let response: Response;
  try {
    response = await fetch(path, { method, headers, body, credentials: 'same-origin', signal: options.signal });
  } catch (error) {
    if ((error as Error).name === 'AbortError') throw error;
    throw new ApiError(0, 'NETWORK_ERROR', NETWORK_MESSAGE);
  }
  if (!response.ok) throw await toApiError(response);
  return response;
}

export async function request<T>(method: string, path: string, options: RequestOptions = {}): Promise<T> {
  const response = await send(method, path, options, 'application/json');
  if (response.status === 204) return undefined as T;
  const text = await response.text();
  return (text ? JSON.parse(text) : undefined) as T;
}

export interface DownloadedFile {
  blob: Blob;
  /** The name the back end gave in Content-Disposition, if any. */
  filename: string | null;
}

/** A file answer (an archive, a report) instead of JSON; failures as for request. */
export async function download(method: string, path: string, options: RequestOptions = {}): Promise<DownloadedFile> {
  const response = await send(method, path, options, '*/*');
  const disposition = response.headers.get('Content-Disposition') ?? '';
  const match = /filename="?([^";]+)"?/.exec(disposition);
  return { blob: await response.blob(), filename: match ? match[1] : null };
}

/** Hands a downloaded file to the browser as a download. */
export function saveFile(file: DownloadedFile, fallbackName: string) {
  const url = URL.createObjectURL(file.blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = file.filename ?? fallbackName;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

export const get = <T>(path: string, signal?: AbortSignal) => request<T>('GET', path, { signal });
export const post = <T>(path: string, body?: unknown, options: RequestOptions = {}) =>
  request<T>('POST', path, { ...options, body });
export const put = <T>(path: string, body?: unknown, options: RequestOptions = {}) =>
  request<T>('PUT', path, { ...options, body });
export const del = <T>(path: string, options: RequestOptions = {}) => request<T>('DELETE', path, options);

export function query(params: Record<string, string | number | boolean | undefined | null>): string {
  const search = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) {
    if (value === undefined || value === null || value === '') continue;
    search.set(key, String(value));
  }
  const text = search.toString();
  return text ? `?${text}` : '';
}
