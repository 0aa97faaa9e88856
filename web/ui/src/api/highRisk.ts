// The high-risk case of a run under high-risk control (read side).

import { get } from './http';

export interface RequiredFact {
  fact_id: string;
  name: string;
  description: string;
  required: boolean;
  value: string | null;
  verified: boolean;
}

export interface HighRiskRun {
  run_id: string;
  status: string;
  version: number;
  risk_assessment: { risk_tier: string; detected_domains: string[]; reasons: string[] };
  required_facts: RequiredFact[];
  evidence_records: unknown[];
  professional_reviews: unknown[];
  requested_by: string;
  updated_at: string;
}

export interface PublicAuditEvent {
  sequence?: number;
  event_type?: string;
  actor_id?: string | null;
  occurred_at?: string;
  new_status?: string | null;
  [key: string]: unknown;
}

const casePath = (id: string) => `/api/high-risk/runs/${encodeURIComponent(id)}`;

export const getHighRiskCase = (id: string) => get<HighRiskRun>(casePath(id));
export const getHighRiskAudit = (id: string) => get<PublicAuditEvent[]>(`${casePath(id)}/audit`);
