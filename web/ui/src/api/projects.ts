// The material space (资料空间) of the retired workspace: projects and their
// sources. Every answer says whether the back end still takes writes.

import { ApiError, del, request, toApiError } from './http';

export type SourceKind = 'text' | 'file' | 'url';

export interface Project {
  id: string;
  name: string;
  description: string;
  instructions: string;
  created_at: string;
  updated_at: string;
  source_count: number;
  run_count: number;
}

export interface ProjectSource {
  id: string;
  project_id: string;
  kind: SourceKind;
  title: string;
  content: string;
  url: string;
  filename: string;
  media_type: string;
  size_bytes: number;
  sha256: string;
  created_at: string;
}

/** The frozen copy of a source a run keeps. */
export interface RunSourceSnapshot {
  id: string;
  kind: SourceKind;
  title: string;
  content?: string;
  excerpt?: string;
  url?: string;
  filename?: string;
  sha256?: string;
}

export interface Listing<T> {
  items: T;
  /** Whether the back end takes writes (the legacy switch is on). */
  writable: boolean;
}

const projectPath = (id: string) => `/api/projects/${encodeURIComponent(id)}`;

async function read<T>(path: string, signal?: AbortSignal): Promise<Listing<T>> {
  let response: Response;
  try {
    response = await fetch(path, { headers: { Accept: 'application/json' }, credentials: 'same-origin', signal });
  } catch (error) {
    if ((error as Error).name === 'AbortError') throw error;
    throw new ApiError(0, 'NETWORK_ERROR', '无法连接 Veltrin 本机服务。请确认它仍在运行，然后重试。');
  }
  if (!response.ok) throw await toApiError(response);
  return { items: (await response.json()) as T, writable: response.headers.get('X-Veltrin-Legacy-Writes') === 'enabled' };
}

export const listProjects = (signal?: AbortSignal) => read<Project[]>('/api/projects', signal);
export const listSources = (projectId: string, signal?: AbortSignal) =>
  read<ProjectSource[]>(`${projectPath(projectId)}/sources`, signal);

export const createProject = (body: { name: string; description?: string; instructions?: string }) =>
  request<Project>('POST', '/api/projects', { body });
export const deleteProject = (id: string) => del<{ deleted: boolean }>(projectPath(id));

export const addTextSource = (projectId: string, body: { title: string; content: string }) =>
  request<ProjectSource>('POST', `${projectPath(projectId)}/sources/text`, { body });
export const addUrlSource = (projectId: string, body: { url: string; title?: string }) =>
  request<ProjectSource>('POST', `${projectPath(projectId)}/sources/url`, { body });
export const deleteSource = (projectId: string, sourceId: string) =>
  del<{ deleted: boolean }>(`${projectPath(projectId)}/sources/${encodeURIComponent(sourceId)}`);

/** Uploads one file; `onProgress` hears the share sent so far (0 to 1). */
export function uploadFileSource(projectId: string, file: File, onProgress: (share: number) => void): Promise<ProjectSource> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', `${projectPath(projectId)}/sources/file`);
    xhr.setRequestHeader('Accept', 'application/json');
    xhr.upload.onprogress = (event) => {
      if (event.lengthComputable && event.total > 0) onProgress(event.loaded / event.total);
    };
    xhr.onerror = () => reject(new ApiError(0, 'NETWORK_ERROR', '上传中断：无法连接 Veltrin 本机服务。'));
    xhr.onload = () => {
      let body: unknown;
      try {
        body = JSON.parse(xhr.responseText);
      } catch {
        body = undefined;
      }
      if (xhr.status >= 200 && xhr.status < 300) {
        resolve(body as ProjectSource);
        return;
      }
      const error = (body as { error?: { code?: string; message?: string } } | undefined)?.error;
      reject(new ApiError(xhr.status, error?.code ?? 'REQUEST_FAILED', error?.message ?? `上传失败（${xhr.status}）`));
    };
    const form = new FormData();
    form.append('file', file, file.name);
    xhr.send(form);
  });
}

export const SOURCE_KIND_LABELS: Record<SourceKind, string> = { text: '文字', file: '文件', url: '网页' };

/** Where a source came from, as the exports name it. */
export function sourceOrigin(source: { url?: string; filename?: string }): string {
  return source.url || source.filename || '本地文字资料';
}

export function formatBytes(size: number): string {
  if (size < 1024) return `${size} B`;
  if (size < 1024 * 1024) return `${(size / 1024).toFixed(1)} KB`;
  return `${(size / 1024 / 1024).toFixed(1)} MB`;
}
