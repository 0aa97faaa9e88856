// Runs: creation, listing, reading, steering and the live event stream.

import type { RunSourceSnapshot } from './projects';
import type { RunMemorySnapshotItem } from './memory';
import { del, get, post, query } from './http';

export type RunStatus =
  | 'queued'
  | 'running'
  | 'awaiting_final_input'
  | 'completed'
  | 'failed'
  | 'stopped'
  | 'cancelled';

export const RUN_STATUSES: RunStatus[] = [
  'queued',
  'running',
  'awaiting_final_input',
  'completed',
  'failed',
  'stopped',
  'cancelled',
];

export type Mode = 'quick' | 'standard' | 'rigorous';

export interface Seat {
  id: string;
  name: string;
  role: string;
  brief: string;
}

export interface RunLimits {
  max_model_calls: number;
  max_tokens: number;
  timeout_seconds: number;
}

export interface Usage {
  input_tokens: number;
  output_tokens: number;
  model_calls: number;
  tool_calls: number;
  duration_ms: number;
  estimated_cost: number | null;
}

export interface DiscussionTurn {
  id: string;
  speaker_id: string;
  speaker_name: string;
  speaker_type: 'agent' | 'user' | string;
  role_label: string;
  content: string;
  round: number;
  stage: string;
  provider_id?: string | null;
  provider_name?: string | null;
  model?: string | null;
  created_at: string;
  reused_from_run_id?: string | null;
}

export interface SeatAssignment {
  role: string;
  provider_id: string;
  provider_name?: string;
  model: string;
  reasoning_effort?: string;
  timeout_seconds?: number;
  max_output_tokens?: number;
  temperature?: number;
}

export interface FinalDecision {
  final_answer: string;
  key_reasons: string[];
  disagreements: string[];
  risks_and_limitations: string[];
  verified_claims: string[];
  partially_verified_claims: string[];
  contradicted_claims: string[];
  unverified_claims: string[];
  confidence: { level?: string; explanation?: string };
  sources: string[];
}

export interface RunCandidate {
  candidate_id: string;
  usage: Usage;
}

export interface RunRecord {
  id: string;
  candidates?: RunCandidate[];
  question: string;
  mode: Mode;
  status: RunStatus;
  created_at: string;
  updated_at: string;
  provider_id: string;
  model: string | null;
  discussion_turns: DiscussionTurn[];
  participant_roles: Seat[];
  current_speaker_index: number;
  discussion_round: number;
  awaiting_user: boolean;
  limits: RunLimits;
  usage: Usage;
  seat_assignments: SeatAssignment[];
  auto_summarize: boolean;
  /** true only for a run under high-risk control; false or null otherwise. */
  high_risk_control: boolean | null;
  recoverable: boolean;
  limit_reason: string | null;
  error: string | null;
  final_decision: FinalDecision | null;
  template_id: string;
  template_name: string;
  output_contract: string;
  degraded: boolean;
  project_id?: string | null;
  project_name?: string;
  source_snapshots?: RunSourceSnapshot[];
  project_context: string;
  memory_snapshot: RunMemorySnapshotItem[];
}

export interface RunSummary {
  id: string;
  question: string;
  mode: Mode;
  status: RunStatus;
  created_at: string;
  provider_id: string;
  participant_roles: Seat[];
  seat_assignments: SeatAssignment[];
  usage: Usage;
  has_final_decision: boolean;
}

export interface RunList<T> {
  items: T[];
  total: number;
  limit: number;
  offset: number;
}

export interface RunCreate {
  question: string;
  mode?: Mode;
  use_saved_assignments?: boolean;
  provider_id?: string;
  model?: string;
  auto_summarize?: boolean;
  high_risk?: boolean;
  template_id?: string;
  output_contract?: string;
  readiness_override?: boolean;
  readiness_override_reason?: string;
  limits?: RunLimits;
  project_id?: string;
  source_ids?: string[];
  selected_memory_ids?: string[];
}

export interface RunEvent {
  event_id: string;
  sequence: number;
  run_id: string;
  type: string;
  stage: string;
  message: string;
  progress: number;
  data: Record<string, unknown>;
  created_at: string;
}

export const runPath = (id: string) => `/api/runs/${encodeURIComponent(id)}`;

export function createRun(body: RunCreate, actor?: string): Promise<RunRecord> {
  return post<RunRecord>('/api/runs', body, {
    idempotent: true,
    headers: actor ? { 'X-Veltrin-Actor': actor } : undefined,
  });
}

export function listRuns(params: { q?: string; status?: string; limit: number; offset: number }, signal?: AbortSignal) {
  return get<RunList<RunSummary>>(`/api/runs${query({ summary: true, ...params })}`, signal);
}

export const getRun = (id: string, signal?: AbortSignal) => get<RunRecord>(runPath(id), signal);
export const deleteRun = (id: string) => del<{ deleted: boolean }>(runPath(id));

export type RunAction = 'cancel' | 'advance' | 'interject' | 'retry-turn' | 'resume' | 'summarize' | 'rerun';

export function runAction(id: string, action: RunAction, body?: unknown): Promise<RunRecord> {
  return post<RunRecord>(`${runPath(id)}/${action}`, body, { idempotent: true });
}

export const interject = (id: string, message: string) =>
  runAction(id, 'interject', { action: 'interject', message });
export const advance = (id: string, message = '') => runAction(id, 'advance', { action: 'continue', message });

export type ForkCheckpoint =
  | 'before_deliberation'
  | 'after_seat_1'
  | 'after_seat_2'
  | 'after_seat_3'
  | 'after_seat_4'
  | 'before_synthesis';

export interface RunForkCreate {
  checkpoint: ForkCheckpoint;
  reason: string;
  prompt_append: string;
  mode: Mode | null;
  limits: RunLimits | null;
  auto_summarize: boolean;
}

export interface RunFork {
  id: string;
  parent_run_id: string;
  child_run_id: string;
  checkpoint: ForkCheckpoint;
  reason: string;
  changed_inputs: Record<string, unknown>;
  reused_turn_ids: string[];
  regenerated_seat_ids: string[];
  created_at: string;
}

export interface RunForkLineage {
  parent: RunFork | null;
  children: RunFork[];
}

/** A new run from a completed one; a high-risk parent's fork needs its actor as creation does. */
export function forkRun(id: string, body: RunForkCreate, actor?: string): Promise<RunRecord> {
  return post<RunRecord>(`${runPath(id)}/fork`, body, {
    idempotent: true,
    headers: actor ? { 'X-Veltrin-Actor': actor } : undefined,
  });
}

export const getLineage = (id: string) => get<RunForkLineage>(`${runPath(id)}/lineage`);

/** Statuses after which the back end sends nothing more. */
export const FINISHED_STATUSES: RunStatus[] = ['completed', 'cancelled'];
const TERMINAL_EVENTS = new Set(['final_completed', 'run_cancelled']);

/** A speaking seat's text as it is written; never stored, carries no sequence. */
export interface TurnDelta {
  run_id: string;
  speaker_id: string;
  attempt: number;
  /** Characters of the try's text before this piece. */
  offset: number;
  text: string;
}

export interface StreamHandlers {
  onEvent(event: RunEvent): void;
  onDelta?(delta: TurnDelta): void;
  /** true while the stream is down and being re-established. */
  onReconnecting(reconnecting: boolean): void;
  onEnd?(): void;
}

const EVENT_TYPES = [
  'run_created',
  'run_fork_created',
  'question_analyzed',
  'agent_turn_started',
  'provider_degraded',
  'agent_turn_completed',
  'user_interjected',
  'awaiting_final_input',
  'summary_started',
  'agent_turn_failed',
  'decision_brief_generating',
  'decision_brief_validation_failed',
  'decision_brief_generated',
  'decision_claims_created',
  'final_completed',
  'run_limit_reached',
  'run_failed',
  'run_cancelled',
];

/**
 * Follows a run's events. The browser's own reconnection resumes from the last
 * id it saw; when the stream fails outright (the back end restarted, the relay
 * answered an error) a new one is opened from the last sequence, backing off
 * up to 10 seconds. Returns a function that stops following.
 */
export function followRunEvents(id: string, handlers: StreamHandlers, fromSequence = 0): () => void {
  let lastSequence = fromSequence;
  let source: EventSource | null = null;
  let stopped = false;
  let retryTimer: number | undefined;
  let failures = 0;

  const open = () => {
    if (stopped) return;
    source = new EventSource(`${runPath(id)}/events${query({ last_event_id: lastSequence || undefined })}`);
    source.onopen = () => {
      failures = 0;
      handlers.onReconnecting(false);
    };
    const onMessage = (message: MessageEvent<string>) => {
      let event: RunEvent;
      try {
        event = JSON.parse(message.data) as RunEvent;
      } catch {
        return;
      }
      if (typeof event.sequence !== 'number' || event.sequence <= lastSequence) return;
      lastSequence = event.sequence;
      handlers.onEvent(event);
      if (TERMINAL_EVENTS.has(event.type)) {
        stop();
        handlers.onEnd?.();
      }
    };
    for (const type of EVENT_TYPES) source.addEventListener(type, onMessage as EventListener);
    source.addEventListener('agent_turn_delta', ((message: MessageEvent<string>) => {
      try {
        handlers.onDelta?.(JSON.parse(message.data) as TurnDelta);
      } catch {
        // a malformed delta is dropped; the stored turn follows
      }
    }) as EventListener);
    source.onmessage = onMessage;
    source.onerror = () => {
      if (stopped || !source) return;
      handlers.onReconnecting(true);
      if (source.readyState === EventSource.CLOSED) {
        source = null;
        failures += 1;
        const delay = Math.min(10_000, 500 * 2 ** Math.min(failures, 5));
        retryTimer = window.setTimeout(open, delay);
      }
    };
  };

  const stop = () => {
    stopped = true;
    if (retryTimer !== undefined) window.clearTimeout(retryTimer);
    source?.close();
    source = null;
  };

  open();
  return stop;
}
