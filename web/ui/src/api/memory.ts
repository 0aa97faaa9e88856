// Decision memory: a finished run's proposals, the approved memories and
// their actions, the preview of a selection, and what a run was given.

import { get, post, runPath } from './index-paths';

export type MemoryType =
  | 'decision'
  | 'assumption'
  | 'risk'
  | 'unresolved_question'
  | 'action'
  | 'outcome'
  | 'superseded_decision';

export type MemoryActionType = 'approved' | 'rejected' | 'disabled' | 'enabled' | 'deleted';

export interface MemoryProposal {
  id: string;
  workspace_id: string;
  source_run_id: string;
  type: MemoryType;
  content: string;
  rationale: string;
  related_entity_ids: string[];
  created_at: string;
}

export interface MemoryProposalView {
  proposal: MemoryProposal;
  status: 'pending' | 'approved' | 'rejected';
  memory_id: string | null;
  reviewed_at: string | null;
}

export interface ApprovedMemory {
  id: string;
  workspace_id: string;
  source_run_id: string;
  proposal_id: string;
  type: MemoryType;
  content: string;
  verification_status: string;
  valid_from: string;
  valid_until: string | null;
  supersedes_memory_id: string | null;
  created_at: string;
}

export interface MemoryView {
  memory: ApprovedMemory;
  active: boolean;
  deleted: boolean;
  last_action: MemoryActionType;
  last_action_at: string;
}

export interface RunMemorySnapshotItem {
  memory_id: string;
  source_run_id: string;
  type: MemoryType;
  content: string;
  verification_status: string;
}

export interface MemoryPreview {
  workspace_id: string;
  selected_memory_ids: string[];
  included: RunMemorySnapshotItem[];
  excluded_memory_ids: string[];
  rendered_context: string;
}

/** At most this many memories go into one run. */
export const MAX_SELECTED_MEMORIES = 20;
/** The heading a run's context gives the memories the user selected. */
export const SELECTED_MEMORY_HEADING = '用户为本次 Run 明确选择的已批准记忆：';

export const listProposals = (runId: string) => get<MemoryProposalView[]>(`${runPath(runId)}/memory-proposals`);
export const proposeMemories = (runId: string) =>
  post<MemoryProposalView[]>(`${runPath(runId)}/memory-proposals`, undefined, { idempotent: true });

const proposalPath = (id: string) => `/api/memory/proposals/${encodeURIComponent(id)}`;
/** `content` replaces the proposal's own text; without it the proposal is kept as written. */
export const approveProposal = (id: string, content?: string) =>
  post<MemoryView>(`${proposalPath(id)}/approve`, content === undefined ? {} : { content }, { idempotent: true });
export const rejectProposal = (id: string) =>
  post<MemoryProposalView>(`${proposalPath(id)}/reject`, undefined, { idempotent: true });

export const listMemories = (signal?: AbortSignal) => get<MemoryView[]>('/api/memory', signal);
export const memoryAction = (id: string, action: 'disable' | 'enable' | 'delete') =>
  post<MemoryView>(`/api/memory/${encodeURIComponent(id)}/${action}`, undefined, { idempotent: true });

export const previewMemories = (ids: string[], signal?: AbortSignal) =>
  post<MemoryPreview>('/api/memory/preview', { selected_memory_ids: ids }, { signal });

export const getMemorySnapshot = (runId: string) =>
  get<{ run_id: string; items: RunMemorySnapshotItem[] }>(`${runPath(runId)}/memory-snapshot`);

/** The memory section of a run's context: exactly the text its seats were given. */
export function memorySection(projectContext: string | null | undefined): string {
  if (!projectContext) return '';
  const at = projectContext.indexOf(SELECTED_MEMORY_HEADING);
  return at < 0 ? '' : projectContext.slice(at + SELECTED_MEMORY_HEADING.length).replace(/^\n/, '');
}
