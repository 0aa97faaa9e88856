import type { ComponentChildren } from 'preact';
import { useCallback, useEffect, useState } from 'preact/hooks';
import { ApiError } from '../../api/http';
import {
  actorIdValid,
  addEvidence,
  cancelCase,
  completeCase,
  decideApproval,
  getHighRiskAudit,
  getHighRiskCase,
  getLatestApproval,
  prepareReview,
  requestApproval,
  revokeApproval,
  submitProfessionalReview,
  updateFacts,
  verifyEvidence,
  type Actor,
  type ApprovalRecord,
  type EvidenceRecord,
  type HighRiskRun,
  type PublicAuditEvent,
  type RequiredFact,
} from '../../api/highRisk';
import type { RunRecord } from '../../api/runs';
import { EnumSelect } from '../../components/EnumSelect';
import { Markdown } from '../../components/Markdown';
import { ErrorText } from '../../components/States';
import { plainLines } from '../../lib/briefText';
import { formatTime } from '../../lib/format';
import {
  ACTOR_TYPE_LABELS,
  APPROVAL_STATUS_LABELS,
  AUDIT_EVENT_LABELS,
  CASE_STATUS_LABELS,
  DOMAIN_LABELS,
  DOMAIN_REVIEW_ROLES,
  EVIDENCE_SOURCE_LABELS,
  label,
  REVIEW_DECISION_LABELS,
  REVIEWER_ROLE_LABELS,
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


// The path a case takes to completion; other states end or leave it.
const STEPS = ['MORE_INFORMATION_REQUIRED', 'EVIDENCE_REQUIRED', 'READY_FOR_HUMAN_REVIEW', 'APPROVAL_REQUIRED', 'APPROVED', 'COMPLETED'];
const BEFORE_STEPS = new Set(['DRAFT', 'RISK_ASSESSMENT_REQUIRED']);
const TERMINAL = new Set(['REJECTED', 'CANCELLED', 'COMPLETED', 'ACTION_BLOCKED']);
// Facts and evidence are gathered before the report exists; a later change
// would send the case back, so the page offers it only while gathering.
const GATHERING = new Set(['DRAFT', 'RISK_ASSESSMENT_REQUIRED', 'MORE_INFORMATION_REQUIRED', 'EVIDENCE_REQUIRED']);
const CANCELLABLE = new Set([
  'DRAFT', 'RISK_ASSESSMENT_REQUIRED', 'MORE_INFORMATION_REQUIRED', 'EVIDENCE_REQUIRED', 'INDEPENDENT_ANALYSIS',
  'CROSS_EXAMINATION', 'PROFESSIONAL_ESCALATION_REQUIRED', 'READY_FOR_HUMAN_REVIEW', 'APPROVAL_REQUIRED', 'APPROVED',
]);

const ACTION_TYPES: [string, string][] = [
  ['share_with_family', '与家人或相关人员分享'],
  ['print_report', '打印报告'],
  ['archive', '仅存档'],
];

function message(error: unknown): string {
  if (error instanceof ApiError && error.missing) return '这项操作在当前版本的本机服务中暂不可用。';
  return error instanceof Error ? error.message : String(error);
}

/** One step of the workflow: its own busy state and the back end's refusal shown beside it. */
function useStep(onDone: () => void) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = async (work: () => Promise<unknown>): Promise<boolean> => {
    setBusy(true);
    setError(null);
    try {
      await work();
      onDone();
      return true;
    } catch (caught) {
      setError(message(caught));
      return false;
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, run };
}

function Stepper({ status }: { status: string }) {
  const current = BEFORE_STEPS.has(status) ? 0 : STEPS.indexOf(status);
  return (
    <>
      <ol class="case-stepper" aria-label="案件进度">
        {STEPS.map((step, index) => (
          <li
            key={step}
            class={index < current || status === 'COMPLETED' ? 'done' : index === current ? 'current' : ''}
            aria-current={index === current ? 'step' : undefined}
          >
            <span class="step-number" aria-hidden="true">
              {index + 1}
            </span>
            {label(CASE_STATUS_LABELS, step)}
          </li>
        ))}
      </ol>
      {current < 0 && (
        <p class={`notice ${TERMINAL.has(status) ? 'notice-failure' : 'notice-warn'}`}>
          当前状态：<strong>{label(CASE_STATUS_LABELS, status)}</strong>
        </p>
      )}
    </>
  );
}

/** A reviewer's id and key, entered for one action and forgotten after it. */
function ReviewerFields({ id, secret, onId, onSecret }: { id: string; secret: string; onId: (v: string) => void; onSecret: (v: string) => void }) {
  return (
    <div class="field-row reviewer-fields">
      <label class="field">
        <span class="field-label">复核人 ID</span>
        <input value={id} autocomplete="off" spellcheck={false} onInput={(e) => onId((e.target as HTMLInputElement).value)} />
        {id.trim() && !actorIdValid(id) && <span class="field-hint error-text">ID 只能用英文字母、数字和常见符号（它通过请求头发送）。</span>}
      </label>
      <label class="field">
        <span class="field-label">复核密钥</span>
        <input type="password" value={secret} autocomplete="off" onInput={(e) => onSecret((e.target as HTMLInputElement).value)} />
        <span class="field-hint">只用于这一次操作，不会保存或记录。</span>
      </label>
    </div>
  );
}

function useReviewer() {
  const [id, setId] = useState('');
  const [secret, setSecret] = useState('');
  return {
    id,
    secret,
    ready: actorIdValid(id) && secret.length > 0,
    actor: (): Actor => ({ id: id.trim(), key: secret }),
    // The key is dropped after every attempt, accepted or refused.
    forget: () => setSecret(''),
    fields: <ReviewerFields id={id} secret={secret} onId={setId} onSecret={setSecret} />,
  };
}

function StepBox({ title, children }: { title: string; children: ComponentChildren }) {
  return (
    <div class="case-step">
      <h4>{title}</h4>
      {children}
    </div>
  );
}

function FactsForm({ record, requester, onDone }: { record: HighRiskRun; requester: Actor | null; onDone: () => void }) {
  const [values, setValues] = useState<Record<string, string>>(() =>
    Object.fromEntries(record.required_facts.map((fact) => [fact.fact_id, fact.value ?? ''])),
  );
  const step = useStep(onDone);
  const save = (event: Event) => {
    event.preventDefault();
    if (!requester) return;
    const facts: RequiredFact[] = record.required_facts.map((fact) => ({
      ...fact,
      value: values[fact.fact_id]?.trim() ? values[fact.fact_id].trim() : null,
    }));
    void step.run(() => updateFacts(record.run_id, facts, requester));
  };
  return (
    <form class="facts-form" onSubmit={save}>
      {record.required_facts.map((fact) => (
        <label key={fact.fact_id} class="field">
          <span class="field-label">
            {fact.name}
            {fact.required ? '（必填）' : ''}
          </span>
          <textarea
            rows={2}
            value={values[fact.fact_id] ?? ''}
            onInput={(e) => setValues({ ...values, [fact.fact_id]: (e.target as HTMLTextAreaElement).value })}
          />
          <span class="field-hint">{fact.description}</span>
        </label>
      ))}
      <ErrorText message={step.error} />
      <button type="submit" class="button" disabled={step.busy || !requester}>
        {step.busy ? '正在保存…' : '保存事实'}
      </button>
    </form>
  );
}

function localNow(): string {
  const now = new Date(Date.now() - new Date().getTimezoneOffset() * 60_000);
  return now.toISOString().slice(0, 16);
}

function AddEvidence({ record, fact, requester, onDone }: { record: HighRiskRun; fact: RequiredFact; requester: Actor | null; onDone: () => void }) {
  const [open, setOpen] = useState(false);
  const [title, setTitle] = useState('');
  const [ref, setRef] = useState('');
  const [time, setTime] = useState(localNow);
  const step = useStep(onDone);
  if (!open) {
    return (
      <button type="button" class="button small" onClick={() => setOpen(true)}>
        为「{fact.name}」添加证据
      </button>
    );
  }
  const submit = async (event: Event) => {
    event.preventDefault();
    if (!requester) return;
    const ok = await step.run(() =>
      addEvidence(
        record.run_id,
        { fact_id: fact.fact_id, source_type: 'manual', source_title: title.trim(), source_ref: ref.trim(), source_timestamp: new Date(time).toISOString() },
        requester,
      ),
    );
    if (ok) setOpen(false);
  };
  return (
    <form class="evidence-form" aria-label={`${fact.name}的证据`} onSubmit={submit}>
      <div class="field-row">
        <label class="field">
          <span class="field-label">来源标题</span>
          <input value={title} required maxLength={300} onInput={(e) => setTitle((e.target as HTMLInputElement).value)} />
        </label>
        <label class="field">
          <span class="field-label">来源位置</span>
          <input value={ref} required maxLength={2000} placeholder="病历编号、文件名或链接" onInput={(e) => setRef((e.target as HTMLInputElement).value)} />
        </label>
        <label class="field">
          <span class="field-label">来源时间</span>
          <input type="datetime-local" value={time} required onInput={(e) => setTime((e.target as HTMLInputElement).value)} />
        </label>
      </div>
      <ErrorText message={step.error} />
      <div class="actions">
        <button type="submit" class="button" disabled={step.busy || !requester}>
          提交证据
        </button>
        <button type="button" class="button ghost" onClick={() => setOpen(false)}>
          收起
        </button>
      </div>
    </form>
  );
}

function VerifyEvidence({ record, evidence, onDone }: { record: HighRiskRun; evidence: EvidenceRecord; onDone: () => void }) {
  const [open, setOpen] = useState(false);
  const reviewer = useReviewer();
  const domains = record.risk_assessment.detected_domains;
  const [domain, setDomain] = useState(domains[0] ?? '');
  const [role, setRole] = useState(DOMAIN_REVIEW_ROLES[domains[0] ?? '']?.[0] ?? '');
  const [method, setMethod] = useState('');
  const [status, setStatus] = useState<'verified' | 'rejected' | 'conflicting'>('verified');
  const step = useStep(onDone);
  if (!open) {
    return (
      <button type="button" class="button small ghost" onClick={() => setOpen(true)}>
        复核人核实
      </button>
    );
  }
  const submit = async (event: Event) => {
    event.preventDefault();
    const actor = reviewer.actor();
    reviewer.forget();
    const ok = await step.run(() =>
      verifyEvidence(record.run_id, evidence.evidence_id, { status, method: method.trim(), reviewer_role: role, domain }, actor),
    );
    if (ok) setOpen(false);
  };
  return (
    <form class="reviewer-form" aria-label={`核实：${evidence.source_title}`} onSubmit={submit}>
      {reviewer.fields}
      <div class="field-row">
        <DomainRole domains={domains} domain={domain} role={role} onDomain={setDomain} onRole={setRole} />
        <label class="field">
          <span class="field-label">结论</span>
          <EnumSelect value={status} values={['verified', 'rejected', 'conflicting'] as const} labels={VERIFICATION_LABELS} onChange={setStatus} />
        </label>
      </div>
      <label class="field">
        <span class="field-label">核实方式</span>
        <input value={method} required minLength={3} maxLength={500} placeholder="例如：核对原始病历" onInput={(e) => setMethod((e.target as HTMLInputElement).value)} />
      </label>
      <ErrorText message={step.error} />
      <button type="submit" class="button" disabled={step.busy || !reviewer.ready}>
        提交核实
      </button>
    </form>
  );
}

function DomainRole({
  domains,
  domain,
  role,
  onDomain,
  onRole,
}: {
  domains: string[];
  domain: string;
  role: string;
  onDomain: (value: string) => void;
  onRole: (value: string) => void;
}) {
  return (
    <>
      <label class="field">
        <span class="field-label">领域</span>
        <select
          value={domain}
          onChange={(e) => {
            const value = (e.target as HTMLSelectElement).value;
            onDomain(value);
            onRole(DOMAIN_REVIEW_ROLES[value]?.[0] ?? '');
          }}
        >
          {domains.map((value) => (
            <option key={value} value={value}>
              {label(DOMAIN_LABELS, value)}
            </option>
          ))}
        </select>
      </label>
      <label class="field">
        <span class="field-label">专业角色</span>
        <select value={role} onChange={(e) => onRole((e.target as HTMLSelectElement).value)}>
          {(DOMAIN_REVIEW_ROLES[domain] ?? []).map((value) => (
            <option key={value} value={value}>
              {label(REVIEWER_ROLE_LABELS, value)}
            </option>
          ))}
        </select>
      </label>
    </>
  );
}

function Evidence({ record, requester, onDone }: { record: HighRiskRun; requester: Actor | null; onDone: () => void }) {
  const open = GATHERING.has(record.status);
  return (
    <ul class="evidence-list">
      {record.required_facts.map((fact) => {
        const items = record.evidence_records.filter((item) => item.fact_id === fact.fact_id);
        return (
          <li key={fact.fact_id}>
            <strong>{fact.name}</strong>：{fact.value ?? <span class="muted">未填写</span>}
            {items.length === 0 && <span class="muted small"> · 尚无证据</span>}
            {items.length > 0 && (
              <ul>
                {items.map((item) => (
                  <li key={item.evidence_id}>
                    <span class={`tag ${item.verification_status === 'verified' ? 'tag-ok' : 'tag-warn'}`}>
                      {label(VERIFICATION_LABELS, item.verification_status)}
                    </span>{' '}
                    {item.source_title} · {label(EVIDENCE_SOURCE_LABELS, item.source_type)} · {formatTime(item.source_timestamp)}
                    {item.verified_by && <span class="muted small"> · 核实人 {item.verified_by}</span>}
                    {open && item.verification_status === 'pending' && (
                      <VerifyEvidence record={record} evidence={item} onDone={onDone} />
                    )}
                  </li>
                ))}
              </ul>
            )}
            {open && fact.value && <AddEvidence record={record} fact={fact} requester={requester} onDone={onDone} />}
          </li>
        );
      })}
    </ul>
  );
}

/** A first draft for the reviewers: the question and each seat's latest position, to be edited. */
function draftReport(run: RunRecord): string {
  const latest = new Map<string, string>();
  for (const turn of run.discussion_turns) {
    if (turn.speaker_type !== 'user') latest.set(turn.speaker_name, plainLines(turn.content).join(' '));
  }
  const positions = [...latest].map(([name, text]) => `- ${name}：${text}`);
  return [`问题：${run.question}`, '', '席位意见（供复核，不是结论）：', ...positions].join('\n');
}

function PrepareReview({ run, record, requester, onDone }: { run: RunRecord; record: HighRiskRun; requester: Actor | null; onDone: () => void }) {
  const [report, setReport] = useState(() => draftReport(run));
  const [action, setAction] = useState(ACTION_TYPES[0][0]);
  const step = useStep(onDone);
  const submit = (event: Event) => {
    event.preventDefault();
    if (requester) void step.run(() => prepareReview(record.run_id, { report: report.trim(), requested_action_type: action }, requester));
  };
  return (
    <form onSubmit={submit}>
      <label class="field">
        <span class="field-label">提交复核的报告</span>
        <textarea rows={5} value={report} required maxLength={50000} onInput={(e) => setReport((e.target as HTMLTextAreaElement).value)} />
        <span class="field-hint">复核人会看到这份报告；批准后它就是这次审议的结论。</span>
      </label>
      <label class="field">
        <span class="field-label">批准后要做的事</span>
        <select value={action} onChange={(e) => setAction((e.target as HTMLSelectElement).value)}>
          {ACTION_TYPES.map(([value, text]) => (
            <option key={value} value={value}>
              {text}
            </option>
          ))}
        </select>
      </label>
      <ErrorText message={step.error} />
      <button type="submit" class="button primary" disabled={step.busy || !requester}>
        准备人工复核
      </button>
    </form>
  );
}

function ProfessionalReviewForm({ record, onDone }: { record: HighRiskRun; onDone: () => void }) {
  const reviewer = useReviewer();
  const domains = record.risk_assessment.detected_domains;
  const [domain, setDomain] = useState(domains[0] ?? '');
  const [role, setRole] = useState(DOMAIN_REVIEW_ROLES[domains[0] ?? '']?.[0] ?? '');
  const [scope, setScope] = useState('');
  const [attestation, setAttestation] = useState('');
  const [decision, setDecision] = useState<'approved' | 'rejected' | 'escalation_required'>('approved');
  const step = useStep(onDone);
  const submit = (event: Event) => {
    event.preventDefault();
    const actor = reviewer.actor();
    reviewer.forget();
    void step.run(() =>
      submitProfessionalReview(record.run_id, { reviewer_role: role, domain, scope: scope.trim(), attestation: attestation.trim(), decision }, actor),
    );
  };
  return (
    <form class="reviewer-form" aria-label="专业复核" onSubmit={submit}>
      {reviewer.fields}
      <div class="field-row">
        <DomainRole domains={domains} domain={domain} role={role} onDomain={setDomain} onRole={setRole} />
        <label class="field">
          <span class="field-label">复核意见</span>
          <EnumSelect
            value={decision}
            values={['approved', 'rejected', 'escalation_required'] as const}
            labels={REVIEW_DECISION_LABELS}
            onChange={setDecision}
          />
        </label>
      </div>
      <label class="field">
        <span class="field-label">复核范围</span>
        <input value={scope} required minLength={3} maxLength={2000} onInput={(e) => setScope((e.target as HTMLInputElement).value)} />
      </label>
      <label class="field">
        <span class="field-label">专业声明</span>
        <textarea rows={2} value={attestation} required minLength={8} maxLength={4000} onInput={(e) => setAttestation((e.target as HTMLTextAreaElement).value)} />
      </label>
      <ErrorText message={step.error} />
      <button type="submit" class="button" disabled={step.busy || !reviewer.ready}>
        提交专业复核
      </button>
    </form>
  );
}

function ApprovalDecision({ record, approval, onDone }: { record: HighRiskRun; approval: ApprovalRecord; onDone: () => void }) {
  const reviewer = useReviewer();
  const [decision, setDecision] = useState<'approved' | 'rejected'>('approved');
  const [reason, setReason] = useState('');
  const step = useStep(onDone);
  const submit = (event: Event) => {
    event.preventDefault();
    const actor = reviewer.actor();
    reviewer.forget();
    void step.run(() => decideApproval(record.run_id, approval.approval_id, { decision, reason: reason.trim() }, actor));
  };
  return (
    <form class="reviewer-form" aria-label="审批决定" onSubmit={submit}>
      {reviewer.fields}
      <div class="field-row">
        <label class="field">
          <span class="field-label">决定</span>
          <select value={decision} onChange={(e) => setDecision((e.target as HTMLSelectElement).value as typeof decision)}>
            <option value="approved">批准</option>
            <option value="rejected">驳回</option>
          </select>
        </label>
        <label class="field">
          <span class="field-label">理由</span>
          <input value={reason} required maxLength={1000} onInput={(e) => setReason((e.target as HTMLInputElement).value)} />
        </label>
      </div>
      <ErrorText message={step.error} />
      <button type="submit" class="button primary" disabled={step.busy || !reviewer.ready}>
        提交审批决定
      </button>
    </form>
  );
}

function RequesterButton({ text, danger, requester, work, onDone }: { text: string; danger?: boolean; requester: Actor | null; work: (actor: Actor) => Promise<unknown>; onDone: () => void }) {
  const step = useStep(onDone);
  return (
    <div class="case-action">
      <button
        type="button"
        class={`button ${danger ? 'danger ghost' : 'primary'}`}
        disabled={step.busy || !requester}
        onClick={() => requester && void step.run(() => work(requester))}
      >
        {text}
      </button>
      <ErrorText message={step.error} />
    </div>
  );
}

function Audit({ events }: { events: PublicAuditEvent[] }) {
  if (events.length === 0) return null;
  return (
    <details class="case-audit">
      <summary>审计记录（{events.length}）</summary>
      <ol class="audit-timeline">
        {events.map((event, index) => (
          <li key={event.event_id ?? event.sequence ?? index}>
            <time class="muted small">{formatTime(event.occurred_at)}</time>
            <span>
              {label(AUDIT_EVENT_LABELS, event.event_type)}
              {event.new_status && event.new_status !== event.previous_status ? ` → ${label(CASE_STATUS_LABELS, event.new_status)}` : ''}
            </span>
            {event.actor_type && <span class="muted small">{label(ACTOR_TYPE_LABELS, event.actor_type)}</span>}
          </li>
        ))}
      </ol>
    </details>
  );
}

/** A run under high-risk control: its case, each step the back end accepts now, and its audit trail. */
export function HighRiskPanel({ run, state, onRunChanged }: { run: RunRecord; state: HighRiskCaseState; onRunChanged: () => void }) {
  const { record, audit, message: loadMessage, reload } = state;
  const [requesterId, setRequesterId] = useState('');
  const [approval, setApproval] = useState<ApprovalRecord | null>(null);
  useEffect(() => {
    if (record && !requesterId) setRequesterId(record.requested_by);
  }, [record?.requested_by]);
  useEffect(() => {
    if (!record || !['APPROVAL_REQUIRED', 'APPROVED', 'COMPLETED', 'REJECTED'].includes(record.status)) {
      setApproval(null);
      return;
    }
    getLatestApproval(run.id).then(setApproval, () => setApproval(null));
  }, [record?.version, record?.status]);
  if (loadMessage) return <p class="notice">{loadMessage}</p>;
  if (!record) return null;

  const done = () => {
    reload();
    onRunChanged();
  };
  const requester = actorIdValid(requesterId) ? { id: requesterId.trim() } : null;
  const status = record.status;
  const terminal = TERMINAL.has(status);
  const assurance = record.assurance;
  const openApproval = approval && !approval.consumed_at ? approval : null;

  return (
    <section class="panel high-risk" aria-labelledby="high-risk-title">
      <header class="panel-head">
        <h2 id="high-risk-title">高风险控制</h2>
        <span class="tag tag-warn">{label(CASE_STATUS_LABELS, status)}</span>
        <span class="tag">风险等级：{label(RISK_TIER_LABELS, record.risk_assessment.risk_tier)}</span>
        {record.risk_assessment.detected_domains.map((domain) => (
          <span key={domain} class="tag">
            {label(DOMAIN_LABELS, domain)}
          </span>
        ))}
      </header>
      <p class="small">
        这是一份需要人工复核与批准的报告，不是自动答案：席位讨论只提供材料，结论以复核人批准的报告为准。
      </p>
      <Stepper status={status} />
      {assurance && assurance.blocking_reasons.length > 0 && !terminal && (
        <ul class="small muted blocking-reasons">
          {assurance.blocking_reasons.map((reason, index) => (
            <li key={index}>{reason}</li>
          ))}
        </ul>
      )}

      {!terminal && (
        <label class="field requester-field">
          <span class="field-label">发起人 ID</span>
          <input value={requesterId} autocomplete="off" spellcheck={false} onInput={(e) => setRequesterId((e.target as HTMLInputElement).value)} />
          <span class={`field-hint${requesterId.trim() && !requester ? ' error-text' : ''}`}>
            {requesterId.trim() && !requester
              ? 'ID 只能用英文字母、数字和常见符号：它通过请求头发送，不能包含中文。'
              : '发起人的英文 ID（如 zhang-san），用于填写事实、提交证据、请求批准和完成；中文姓名可写在报告里。'}
          </span>
        </label>
      )}

      {record.decision && (
        <StepBox title="待批准的报告">
          <Markdown text={record.decision.report} />
          {record.decision.disclaimer && <p class="small muted">{record.decision.disclaimer}</p>}
        </StepBox>
      )}

      <StepBox title="必需事实">
        {GATHERING.has(status) ? (
          <FactsForm key={record.version} record={record} requester={requester} onDone={done} />
        ) : (
          <ul>
            {record.required_facts.map((fact) => (
              <li key={fact.fact_id}>
                <strong>{fact.name}</strong>：{fact.value ?? <span class="muted">未填写</span>}
              </li>
            ))}
          </ul>
        )}
      </StepBox>

      <StepBox title="证据">
        <Evidence record={record} requester={requester} onDone={done} />
      </StepBox>

      {status === 'EVIDENCE_REQUIRED' && assurance?.evidence_complete !== false && (
        <StepBox title="准备人工复核">
          <PrepareReview run={run} record={record} requester={requester} onDone={done} />
        </StepBox>
      )}

      {status === 'READY_FOR_HUMAN_REVIEW' && record.decision && (
        <StepBox title="专业复核（复核人操作）">
          {record.professional_reviews.length > 0 && (
            <ul class="small">
              {record.professional_reviews.map((review) => (
                <li key={review.review_id}>
                  {review.reviewer_id} · {label(REVIEWER_ROLE_LABELS, review.reviewer_role)} · {label(DOMAIN_LABELS, review.domain)} ·{' '}
                  {label(REVIEW_DECISION_LABELS, review.decision)} · {formatTime(review.reviewed_at)}
                </li>
              ))}
            </ul>
          )}
          <ProfessionalReviewForm record={record} onDone={done} />
        </StepBox>
      )}

      {status === 'READY_FOR_HUMAN_REVIEW' && assurance?.professional_review_complete && (
        <RequesterButton text="请求批准" requester={requester} work={(actor) => requestApproval(record.run_id, 30, actor)} onDone={done} />
      )}

      {openApproval && (
        <StepBox title="审批">
          <p class="small">
            审批状态：<strong>{label(APPROVAL_STATUS_LABELS, openApproval.status)}</strong> · 申请于 {formatTime(openApproval.requested_at)} · 有效至{' '}
            {formatTime(openApproval.expires_at)}
            {openApproval.decided_by && ` · 决定人 ${openApproval.decided_by}`}
          </p>
          {status === 'APPROVAL_REQUIRED' && openApproval.status === 'pending' && (
            <ApprovalDecision record={record} approval={openApproval} onDone={done} />
          )}
          {status === 'APPROVED' && openApproval.status === 'approved' && (
            <RequesterButton text="完成" requester={requester} work={(actor) => completeCase(record.run_id, openApproval.approval_id, actor)} onDone={done} />
          )}
          {!terminal && (openApproval.status === 'pending' || openApproval.status === 'approved') && (
            <RequesterButton
              text="撤销审批"
              danger
              requester={requester}
              work={(actor) => revokeApproval(record.run_id, openApproval.approval_id, '发起人撤销审批', actor)}
              onDone={done}
            />
          )}
        </StepBox>
      )}

      {status === 'COMPLETED' && <p class="notice">案件已完成：上面的报告已经由复核人批准。</p>}

      {CANCELLABLE.has(status) && (
        <RequesterButton text="取消案件" danger requester={requester} work={(actor) => cancelCase(record.run_id, actor)} onDone={done} />
      )}

      <Audit events={audit} />
    </section>
  );
}
