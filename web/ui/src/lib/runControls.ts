// Which steering actions the back end accepts for a run in its present state.
// A control is offered only when its action would change something: the
// back end answers a refused or pointless action with the run unchanged or a
// 409, and a button that does that is a lie.

import type { RunRecord } from '../api/runs';

/** Case statuses in which seats may still speak and the user may interject. */
const CASE_DISCUSSION = new Set(['DRAFT', 'RISK_ASSESSMENT_REQUIRED', 'MORE_INFORMATION_REQUIRED', 'EVIDENCE_REQUIRED']);

export interface RunControls {
  interject: boolean;
  summarize: boolean;
  cancel: boolean;
  retry: boolean;
  resume: boolean;
  rerun: boolean;
  fork: boolean;
  delete: boolean;
}

/** A run is under high-risk control when it has a case; `caseStatus` is its state, or null. */
export function underHighRisk(run: Pick<RunRecord, 'high_risk_control'>): boolean {
  return run.high_risk_control !== null && run.high_risk_control !== undefined && run.high_risk_control !== false;
}

export function runControls(run: RunRecord, caseStatus: string | null): RunControls {
  const highRisk = underHighRisk(run);
  const seatsLeft = run.current_speaker_index < run.participant_roles.length;
  const discussionOpen =
    run.status === 'awaiting_final_input' || (run.status === 'running' && seatsLeft);
  const ordinary = !highRisk;
  return {
    // A case outside its discussion states refuses even the user's words.
    interject: discussionOpen && (ordinary || (caseStatus !== null && CASE_DISCUSSION.has(caseStatus))),
    summarize: ordinary && run.status === 'awaiting_final_input' && run.awaiting_user,
    cancel: ordinary && ['queued', 'running', 'awaiting_final_input'].includes(run.status),
    retry: ordinary && run.status === 'failed',
    resume:
      ordinary && run.status === 'stopped' && (run.limit_reason === 'max_tokens' || run.limit_reason === 'max_model_calls'),
    rerun: ordinary && (run.status === 'completed' || run.status === 'cancelled'),
    fork: run.status === 'completed' && run.final_decision !== null,
    delete: ordinary,
  };
}
