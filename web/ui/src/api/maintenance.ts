// Version checks, the self-update and the diagnostics bundle.

import { download, get, query, request } from './http';

/** Sent only by the controls that force a check, start an update or export diagnostics. */
const IN_APP = { 'X-Veltrin-Request': 'app' };

export interface UpdateInfo {
  current_version: string;
  latest_version: string;
  update_available: boolean;
  current_is_newer: boolean;
  can_auto_update: boolean;
  installation_kind: string;
  reason: string;
  release_url: string;
  published_at: string | null;
  notes: string;
  package_name: string | null;
  check_error?: string;
}

export type UpdatePhase = 'idle' | 'checking' | 'downloading' | 'verifying' | 'restarting' | 'error';

export interface UpdateStatus {
  current_version: string;
  phase: UpdatePhase;
  progress: number;
  message: string;
  target_version: string | null;
  error: string | null;
}

/** The release as last seen; `refresh` asks the release service again. */
export const checkUpdate = (refresh = false) =>
  request<UpdateInfo>('GET', `/api/update/check${query({ refresh: refresh || undefined })}`, {
    headers: refresh ? IN_APP : undefined,
  });

export const getUpdateStatus = () => get<UpdateStatus>('/api/update/status');

export const installUpdate = () => request<UpdateStatus>('POST', '/api/update/install', { headers: IN_APP });

export const exportDiagnostics = () => download('GET', '/api/diagnostics/export', { headers: IN_APP });
