import { useCallback, useEffect, useState } from 'preact/hooks';
import { ApiError } from '../../api/http';
import { getHighRiskAudit, getHighRiskCase, type HighRiskRun, type PublicAuditEvent } from '../../api/highRisk';
import type { RunRecord } from '../../api/runs';
import { formatTime } from '../../lib/format';
import {
  AUDIT_EVENT_LABELS,
  CASE_STATUS_LABELS,
  DOMAIN_LABELS,
  label,
  RISK_TIER_LABELS,
  VERIFICATION_LABELS,
} from '../../lib/labels';

export interface HighRiskCaseState {
  record: HighRiskRun | null;
  audit: PublicAuditEvent[];
  message: string | null;
  reload: () => void;
}

/** The run's high-risk case and audit trail, read again whenever the run changes. */
export function useHighRiskCase(runId: string, enabled: boolean, updatedAt: string): HighRiskCaseState {
  const [record, setRecord] = useState<HighRiskRun | null>(null);
  const [audit, setAudit] = useState<PublicAuditEvent[]>([]);
  const [message, setMessage] = useState<string | null>(null);
  const [tick, setTick] = useState(0);
  const reload = useCallback(() => setTick((n) => n + 1), []);
  useEffect(() => {
    if (!enabled) return;
    let live = true;
    getHighRiskCase(runId).then(
      (value) => {
        if (!live) return;
        setRecord(value);
        setMessage(null);
      },
      (error: unknown) => {
        if (!live) return;
        // A run without a case (its control is off) has nothing to show.
        if (error instanceof ApiError && error.status === 404 && !error.missing) return;
        setMessage(error instanceof ApiError && error.missing ? '高风险案件在当前版本的本机服务中暂不可用。' : (error as Error).message);
      },
    );
    getHighRiskAudit(runId).then(
      (events) => live && setAudit(events),
      () => live && setAudit([]),
    );
    return () => {
      live = false;
    };
  }, [runId, enabled, updatedAt, tick]);
  return { record, audit, message, reload };
}

/** The state of a run's high-risk case, as the back end keeps it. */
export function HighRiskPanel({ state }: { run: RunRecord; state: HighRiskCaseState }) {
  const { record, audit, message } = state;
  if (message) return <p class="notice">{message}</p>;
  if (!record) return null;
  const missing = record.required_facts.filter((fact) => fact.required && !fact.value);
  return (
    <section class="panel high-risk" aria-labelledby="high-risk-title">
      <header class="panel-head">
        <h2 id="high-risk-title">高风险控制</h2>
        <span class="tag tag-warn">{label(CASE_STATUS_LABELS, record.status)}</span>
        <span class="tag">风险等级：{label(RISK_TIER_LABELS, record.risk_assessment.risk_tier)}</span>
        {record.risk_assessment.detected_domains.map((domain) => (
          <span key={domain} class="tag">
            {label(DOMAIN_LABELS, domain)}
          </span>
        ))}
      </header>
      <p class="small muted">
        发起人 {record.requested_by} · 证据 {record.evidence_records.length} 份 · 专业复核 {record.professional_reviews.length} 次 · 更新于{' '}
        {formatTime(record.updated_at)}
      </p>
      {record.required_facts.length > 0 && (
        <>
          <h3>必需事实{missing.length > 0 ? `（还缺 ${missing.length} 项）` : ''}</h3>
          <ul>
            {record.required_facts.map((fact) => (
              <li key={fact.fact_id}>
                <strong>{fact.name}</strong>：{fact.value ?? <span class="muted">未提供</span>}
                {fact.verified && <span class="tag tag-ok">{VERIFICATION_LABELS.verified}</span>}
              </li>
            ))}
          </ul>
        </>
      )}
      {audit.length > 0 && (
        <details>
          <summary>审计记录（{audit.length}）</summary>
          <ol class="small">
            {audit.map((event, index) => (
              <li key={event.sequence ?? index}>
                {formatTime(event.occurred_at)} · {label(AUDIT_EVENT_LABELS, event.event_type)}
                {event.new_status ? ` → ${label(CASE_STATUS_LABELS, event.new_status)}` : ''}
                {event.actor_id ? ` · ${event.actor_id}` : ''}
              </li>
            ))}
          </ol>
        </details>
      )}
    </section>
  );
}
