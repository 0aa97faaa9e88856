// The high-risk case of a run under high-risk control: reading it and every
// step of its workflow. The acting identity travels in a header, so it is
// plain ASCII; a reviewer's key is passed per call and never kept here.

import { get, post, put, query } from './http';

export interface RequiredFact {
  fact_id: string;
  name: string;
  description: string;
  required: boolean;
  value: string | null;
  verified?: boolean;
  [key: string]: unknown;
}

export interface EvidenceRecord {
  evidence_id: string;
  fact_id: string;
  source_type: string;
  source_title: string;
  source_ref: string;
  source_timestamp: string;
  submitted_by: string;
  submitted_at: string;
  verification_status: string;
  verification_method: string | null;
  verified_by: string | null;
  verified_at: string | null;
}

export interface ProfessionalReviewRecord {
  review_id: string;
  reviewer_id: string;
  reviewer_role: string;
  domain: string;
  scope: string;
  decision: string;
  reviewed_at: string;
  expires_at: string;
}

export interface HighRiskAssurance {
  evidence_complete: boolean;
  evidence_current: boolean;
  evidence_conflict: boolean;
  professional_review_complete: boolean;
  medical_red_flag: boolean;
  blocking_reasons: string[];
}

export interface HighRiskRun {
  run_id: string;
  status: string;
  version: number;
  risk_assessment: { risk_tier: string; detected_domains: string[]; reasons: string[] };
  required_facts: RequiredFact[];
  evidence_records: EvidenceRecord[];
  professional_reviews: ProfessionalReviewRecord[];
  assurance?: HighRiskAssurance;
  decision: { status: string; report: string; disclaimer?: string } | null;
  requested_action_type: string | null;
  requested_by: string;
  created_at?: string;
  updated_at: string;
}

export interface ApprovalRecord {
  approval_id: string;
  status: string;
  requested_by: string;
  requested_at: string;
  decided_by: string | null;
  decided_at: string | null;
  decision_reason: string | null;
  expires_at: string;
  consumed_at: string | null;
}

export interface PublicAuditEvent {
  event_id?: string;
  sequence?: number;
  event_type?: string;
  actor_type?: string;
  actor_id?: string | null;
  occurred_at?: string;
  previous_status?: string | null;
  new_status?: string | null;
}

/** Who acts: the requester by id alone, a reviewer with their key as well. */
export interface Actor {
  id: string;
  key?: string;
}

/** Browsers send header values in Latin-1 only: an actor id is printable ASCII without edge spaces. */
export function actorIdValid(text: string): boolean {
  const id = text.trim();
  return id.length <= 128 && /^[\x21-\x7e]([\x20-\x7e]*[\x21-\x7e])?$/.test(id);
}

const casePath = (id: string) => `/api/high-risk/runs/${encodeURIComponent(id)}`;

function headers(actor: Actor): Record<string, string> {
  const result: Record<string, string> = { 'X-Veltrin-Actor': actor.id.trim() };
  if (actor.key !== undefined) result['X-Veltrin-Reviewer-Key'] = actor.key;
  return result;
}

const send = <T>(path: string, body: unknown, actor: Actor) =>
  post<T>(path, body, { idempotent: true, headers: headers(actor) });

export const getHighRiskCase = (id: string) => get<HighRiskRun>(casePath(id));
export const getHighRiskAudit = (id: string) => get<PublicAuditEvent[]>(`${casePath(id)}/audit`);
export const getLatestApproval = (id: string) => get<ApprovalRecord>(`${casePath(id)}/approval`);

export const updateFacts = (id: string, facts: RequiredFact[], actor: Actor) =>
  put<HighRiskRun>(`${casePath(id)}/facts`, { facts }, { idempotent: true, headers: headers(actor) });

export interface EvidenceCreate {
  fact_id: string;
  source_type: 'manual' | 'document' | 'tool';
  source_title: string;
  source_ref: string;
  source_timestamp: string;
}

export const addEvidence = (id: string, body: EvidenceCreate, actor: Actor) =>
  send<EvidenceRecord>(`${casePath(id)}/evidence`, body, actor);

export interface EvidenceVerification {
  status: 'verified' | 'rejected' | 'conflicting';
  method: string;
  reviewer_role: string;
  domain: string;
  note?: string;
}

export const verifyEvidence = (id: string, evidenceId: string, body: EvidenceVerification, reviewer: Actor) =>
  send<unknown>(`${casePath(id)}/evidence/${encodeURIComponent(evidenceId)}/verification`, body, reviewer);

export const prepareReview = (id: string, body: { report: string; requested_action_type: string }, actor: Actor) =>
  send<HighRiskRun>(`${casePath(id)}/prepare-review`, body, actor);

export interface ProfessionalReview {
  reviewer_role: string;
  domain: string;
  scope: string;
  attestation: string;
  decision: 'approved' | 'rejected' | 'escalation_required';
}

export const submitProfessionalReview = (id: string, body: ProfessionalReview, reviewer: Actor) =>
  send<ProfessionalReviewRecord>(`${casePath(id)}/professional-reviews`, body, reviewer);

export const requestApproval = (id: string, minutes: number, actor: Actor) =>
  send<ApprovalRecord>(`${casePath(id)}/approval-requests`, { expires_in_minutes: minutes }, actor);

export const decideApproval = (
  id: string,
  approvalId: string,
  body: { decision: 'approved' | 'rejected'; reason: string },
  reviewer: Actor,
) => send<ApprovalRecord>(`${casePath(id)}/approvals/${encodeURIComponent(approvalId)}/decision`, body, reviewer);

export const revokeApproval = (id: string, approvalId: string, reason: string, actor: Actor) =>
  send<ApprovalRecord>(`${casePath(id)}/approvals/${encodeURIComponent(approvalId)}/revoke`, { reason }, actor);

export const completeCase = (id: string, approvalId: string, actor: Actor) =>
  send<HighRiskRun>(`${casePath(id)}/complete${query({ approval_id: approvalId })}`, undefined, actor);

export const cancelCase = (id: string, actor: Actor) => send<HighRiskRun>(`${casePath(id)}/cancel`, undefined, actor);
