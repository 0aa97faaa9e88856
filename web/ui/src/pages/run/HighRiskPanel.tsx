import { useEffect, useState } from 'preact/hooks';
import { ApiError } from '../../api/http';
import { getHighRiskAudit, getHighRiskCase, type HighRiskRun, type PublicAuditEvent } from '../../api/highRisk';
import { formatTime } from '../../lib/format';

const TIERS: Record<string, string> = { low: '低', medium: '中', high: '高', critical: '极高' };

/** The state of a run's high-risk case, as the back end keeps it. */
export function HighRiskPanel({ runId, updatedAt }: { runId: string; updatedAt: string }) {
  const [record, setRecord] = useState<HighRiskRun | null>(null);
  const [audit, setAudit] = useState<PublicAuditEvent[]>([]);
  const [message, setMessage] = useState<string | null>(null);

  useEffect(() => {
    getHighRiskCase(runId).then(
      (value) => {
        setRecord(value);
        setMessage(null);
      },
      (error: unknown) => {
        // A run without a case (its control is off) has nothing to show.
        if (error instanceof ApiError && error.status === 404 && !error.missing) return;
        setMessage(error instanceof ApiError && error.missing ? '高风险案件在当前版本的本机服务中暂不可用。' : (error as Error).message);
      },
    );
    getHighRiskAudit(runId).then(setAudit, () => setAudit([]));
  }, [runId, updatedAt]);

  if (message) return <p class="notice">{message}</p>;
  if (!record) return null;
  const missing = record.required_facts.filter((fact) => fact.required && !fact.value);
  return (
    <section class="panel high-risk" aria-labelledby="high-risk-title">
      <header class="panel-head">
        <h2 id="high-risk-title">高风险控制</h2>
        <span class="tag tag-warn">{record.status}</span>
        <span class="tag">风险等级：{TIERS[record.risk_assessment.risk_tier] ?? record.risk_assessment.risk_tier}</span>
        {record.risk_assessment.detected_domains.map((domain) => (
          <span key={domain} class="tag">
            {domain}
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
                {fact.verified && <span class="tag tag-ok">已核实</span>}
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
                {formatTime(event.occurred_at)} · {event.event_type ?? ''}{event.new_status ? ` → ${event.new_status}` : ''}{event.actor_id ? ` · ${event.actor_id}` : ''}
              </li>
            ))}
          </ol>
        </details>
      )}
      <p class="small muted">事实、证据、复核与批准的填写在网页中暂未提供；普通的取消等操作会被高风险状态机拒绝，拒绝原因会显示在操作旁。</p>
    </section>
  );
}
