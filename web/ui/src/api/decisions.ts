// Decision records: readiness before a run; brief, claims, outcomes, review,
// comparison and export after it.

import { get, post, put, query, runPath } from './index-paths';

export type CheckStatus = 'pass' | 'warning' | 'fail';

export interface ReadinessCheck {
  id: string;
  status: CheckStatus;
  message: string;
}

export interface DecisionReadiness {
  ready: boolean;
  task_labels: string[];
  checks: ReadinessCheck[];
  clarification_questions: string[];
  recommended_mode: string;
}

export const analyzeReadiness = (question: string, highRisk: boolean, signal?: AbortSignal) =>
  post<DecisionReadiness>('/api/readiness', { question, high_risk: highRisk }, { signal });

export type BriefStatus = 'proceed' | 'conditional' | 'no_decision';

export interface DecisionBrief {
  id: string;
  run_id: string;
  version: number;
  generated_at: string;
  status: BriefStatus;
  recommendation: string;
  support: 'unanimous' | 'majority' | 'contested';
  decisive_reasons: { id: string; summary: string; supporting_seat_ids: string[]; opposing_seat_ids: string[] }[];
  rejected_alternatives: { option: string; reason: string }[];
  unresolved: { id: string; issue: string; blocking: boolean; positions: { seat_id: string; position: string }[] }[];
  assumptions: { id: string; claim: string; basis: string; validation_method: string | null }[];
  actions: { id: string; action: string; owner: string | null; success_criteria: string | null; status: string }[];
  stop_conditions: string[];
  reopen_triggers: { id: string; condition: string; severity: string }[];
  minority_report: { summary: string; seat_ids: string[] } | null;
  limitations: string[];
  output_contract: string;
  contract_extension: Record<string, unknown> | null;
}

export const getDecisionBrief = (id: string) => get<DecisionBrief>(`${runPath(id)}/decision-brief`);

export type ClaimBasis =
  | 'user_provided'
  | 'model_inference'
  | 'cited_unverified'
  | 'seat_disputed'
  | 'outcome_supported'
  | 'outcome_contradicted';

export interface DecisionClaimView {
  claim: {
    id: string;
    text: string;
    basis: ClaimBasis;
    source_seat_ids: string[];
    citation: { url: string } | null;
    dispute_summary: string | null;
  };
  current_basis: ClaimBasis;
  latest_outcome: { result: 'supported' | 'contradicted'; note: string } | null;
}

export const getClaims = (id: string) => get<DecisionClaimView[]>(`${runPath(id)}/claims`);

export interface SeatOutcomeReview {
  role: string;
  status: 'pending' | 'supported' | 'mixed' | 'contradicted';
  note: string;
}

export interface DecisionReviewUpdate {
  selected_decision: string;
  expected_result: string;
  review_date: string | null;
  actual_result: string;
  outcome_status: 'pending' | 'successful' | 'partial' | 'unsuccessful' | 'unclear';
  seat_outcomes: SeatOutcomeReview[];
}

export interface DecisionOutcomeRecord {
  id: string;
  run_id: string;
  review: DecisionReviewUpdate & { updated_at: string };
  created_at: string;
}

export const getOutcomes = (id: string) => get<DecisionOutcomeRecord[]>(`${runPath(id)}/outcomes`);

export const putDecisionReview = (id: string, body: DecisionReviewUpdate) =>
  put<Record<string, unknown>>(`${runPath(id)}/decision-review`, body, { idempotent: true });

export const compareRuns = (left: string, right: string) =>
  get<Record<string, unknown>>(`/api/runs/compare${query({ left, right })}`);

/** The export route answers a file; this is its address for a download link. */
export const exportUrl = (id: string, format: 'markdown' | 'html') => `${runPath(id)}/export${query({ format })}`;
