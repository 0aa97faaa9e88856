import { useEffect, useState } from 'preact/hooks';
import {
  getClaims,
  getDecisionBrief,
  getOutcomes,
  putDecisionReview,
  exportUrl,
  type DecisionBrief,
  type DecisionClaimView,
  type DecisionOutcomeRecord,
  type DecisionReviewUpdate,
} from '../../api/decisions';
import { ApiError, download as downloadFile, saveFile } from '../../api/http';
import type { RunRecord } from '../../api/runs';
import { EnumSelect } from '../../components/EnumSelect';
import { Markdown } from '../../components/Markdown';
import { ErrorText, NotAvailable } from '../../components/States';
import { plainLines } from '../../lib/briefText';
import { formatTime } from '../../lib/format';
import { MemoryPanel } from './MemoryPanel';
import {
  ACTION_STATUS_LABELS,
  ASSUMPTION_BASIS_LABELS,
  BASIS_LABELS,
  BRIEF_STATUS_LABELS,
  CONFIDENCE_LABELS,
  label,
  OUTCOME_STATUS_LABELS,
  SEAT_OUTCOME_LABELS,
  SEVERITY_LABELS,
  SUPPORT_LABELS,
} from '../../lib/labels';
import { SEATS } from './Timeline';

type Loaded<T> = { state: 'loading' } | { state: 'ready'; value: T } | { state: 'unavailable' } | { state: 'error'; message: string };

function useLoaded<T>(load: () => Promise<T>, deps: unknown[]): [Loaded<T>, () => void] {
  const [value, setValue] = useState<Loaded<T>>({ state: 'loading' });
  const [tick, setTick] = useState(0);
  useEffect(() => {
    let live = true;
    load().then(
      (result) => live && setValue({ state: 'ready', value: result }),
      (error: unknown) => {
        if (!live) return;
        if (error instanceof ApiError && error.missing) {
          setValue({ state: 'unavailable' });
        } else {
          setValue({ state: 'error', message: error instanceof Error ? error.message : String(error) });
        }
      },
    );
    return () => {
      live = false;
    };
  }, [...deps, tick]);
  return [value, () => setTick((n) => n + 1)];
}

const seatName = (id: string) => SEATS.find((s) => s.id === id)?.name ?? id;

/** One brief item: a single plain line, or its lines as a nested list. */
function ItemText({ text }: { text: string }) {
  const lines = plainLines(text);
  if (lines.length <= 1) return <>{lines[0] ?? ''}</>;
  return (
    <>
      {lines[0]}
      <ul class="item-lines">
        {lines.slice(1).map((line, index) => (
          <li key={index}>{line}</li>
        ))}
      </ul>
    </>
  );
}

function List({ items }: { items: string[] }) {
  if (items.length === 0) return null;
  return (
    <ul>
      {items.map((item, index) => (
        <li key={index}>
          <ItemText text={item} />
        </li>
      ))}
    </ul>
  );
}

function BriefPanel({ brief }: { brief: DecisionBrief }) {
  return (
    <section class="panel brief" aria-labelledby="brief-title">
      <header class="panel-head">
        <h2 id="brief-title">决策简报</h2>
        <span class={`tag brief-${brief.status}`}>{label(BRIEF_STATUS_LABELS, brief.status)}</span>
        <span class="tag">{label(SUPPORT_LABELS, brief.support)}</span>
        <span class="muted small">第 {brief.version} 版 · {formatTime(brief.generated_at)}</span>
      </header>
      {brief.decisive_reasons.length > 0 && (
        <>
          <h3>关键理由</h3>
          <ul>
            {brief.decisive_reasons.map((reason) => (
              <li key={reason.id}>
                <ItemText text={reason.summary} />
                {reason.supporting_seat_ids.length > 0 && (
                  <span class="muted small"> · 支持：{reason.supporting_seat_ids.map(seatName).join('、')}</span>
                )}
                {reason.opposing_seat_ids.length > 0 && (
                  <span class="muted small"> · 反对：{reason.opposing_seat_ids.map(seatName).join('、')}</span>
                )}
              </li>
            ))}
          </ul>
        </>
      )}
      {brief.unresolved.length > 0 && (
        <>
          <h3>分歧与未决问题</h3>
          <ul>
            {brief.unresolved.map((issue) => (
              <li key={issue.id}>
                {issue.blocking && <span class="tag tag-danger">阻塞</span>} <ItemText text={issue.issue} />
              </li>
            ))}
          </ul>
        </>
      )}
      {brief.assumptions.length > 0 && (
        <>
          <h3>前提假设</h3>
          <ul>
            {brief.assumptions.map((item) => (
              <li key={item.id}>
                <ItemText text={item.claim} /> <span class="tag">{label(ASSUMPTION_BASIS_LABELS, item.basis)}</span>
              </li>
            ))}
          </ul>
        </>
      )}
      {brief.actions.length > 0 && (
        <>
          <h3>下一步行动</h3>
          <ul>
            {brief.actions.map((item) => (
              <li key={item.id}>
                <ItemText text={item.action} />
                {item.status !== 'pending' && <span class="tag">{label(ACTION_STATUS_LABELS, item.status)}</span>}
                {item.success_criteria && <span class="muted small"> · 成功标准：{item.success_criteria}</span>}
              </li>
            ))}
          </ul>
        </>
      )}
      {brief.stop_conditions.length > 0 && (
        <>
          <h3>推进的条件与止损线</h3>
          <List items={brief.stop_conditions} />
        </>
      )}
      {brief.reopen_triggers.length > 0 && (
        <>
          <h3>重新评估的触发条件</h3>
          <ul>
            {brief.reopen_triggers.map((trigger) => (
              <li key={trigger.id}>
                <ItemText text={trigger.condition} /> <span class="tag">{label(SEVERITY_LABELS, trigger.severity)}</span>
              </li>
            ))}
          </ul>
        </>
      )}
      {brief.minority_report && (
        <>
          <h3>少数意见</h3>
          <p>
            <ItemText text={brief.minority_report.summary} />
            <span class="muted small"> · {brief.minority_report.seat_ids.map(seatName).join('、')}</span>
          </p>
        </>
      )}
      <h3>局限与核实提示</h3>
      <List items={brief.limitations} />
    </section>
  );
}

function Claims({ claims }: { claims: DecisionClaimView[] }) {
  if (claims.length === 0) return <p class="muted">这次审议没有记录关键主张。</p>;
  return (
    <ul class="claims">
      {claims.map((view) => (
        <li key={view.claim.id} class="claim">
          <span class={`tag basis-${view.current_basis}`}>{label(BASIS_LABELS, view.current_basis)}</span> <ItemText text={view.claim.text} />
          {view.claim.source_seat_ids.length > 0 && (
            <span class="muted small"> · {view.claim.source_seat_ids.map(seatName).join('、')}</span>
          )}
          {view.claim.dispute_summary && <p class="small muted">{view.claim.dispute_summary}</p>}
        </li>
      ))}
    </ul>
  );
}

function ReviewForm({ run, onSaved }: { run: RunRecord; onSaved: () => void }) {
  const existing = (run as unknown as { decision_review?: Partial<DecisionReviewUpdate> | null }).decision_review ?? null;
  const [review, setReview] = useState<DecisionReviewUpdate>({
    selected_decision: existing?.selected_decision ?? '',
    expected_result: existing?.expected_result ?? '',
    review_date: existing?.review_date ?? null,
    actual_result: existing?.actual_result ?? '',
    outcome_status: existing?.outcome_status ?? 'pending',
    seat_outcomes: existing?.seat_outcomes ?? [],
  });
  const [saving, setSaving] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const setSeat = (role: string, status: string) => {
    const others = review.seat_outcomes.filter((s) => s.role !== role);
    setReview({ ...review, seat_outcomes: status === 'pending' ? others : [...others, { role, status: status as 'supported', note: '' }] });
  };

  const save = async (event: Event) => {
    event.preventDefault();
    setSaving(true);
    setError(null);
    setMessage(null);
    try {
      await putDecisionReview(run.id, review);
      setMessage('回访已保存。');
      onSaved();
    } catch (caught) {
      setError(caught instanceof ApiError && caught.missing ? '决策回访在当前版本中暂不可用。' : (caught as Error).message);
    } finally {
      setSaving(false);
    }
  };

  return (
    <form class="review-form" onSubmit={save}>
      <label class="field">
        <span class="field-label">最终采取的决定</span>
        <textarea rows={2} value={review.selected_decision} onInput={(e) => setReview({ ...review, selected_decision: (e.target as HTMLTextAreaElement).value })} required />
      </label>
      <label class="field">
        <span class="field-label">预期结果</span>
        <textarea rows={2} value={review.expected_result} onInput={(e) => setReview({ ...review, expected_result: (e.target as HTMLTextAreaElement).value })} required />
      </label>
      <div class="field-row">
        <label class="field">
          <span class="field-label">回看日期</span>
          <input type="date" value={review.review_date ?? ''} onInput={(e) => setReview({ ...review, review_date: (e.target as HTMLInputElement).value || null })} />
        </label>
        <label class="field">
          <span class="field-label">结果</span>
          <EnumSelect
            value={review.outcome_status}
            values={Object.keys(OUTCOME_STATUS_LABELS) as DecisionReviewUpdate['outcome_status'][]}
            labels={OUTCOME_STATUS_LABELS}
            onChange={(outcome_status) => setReview({ ...review, outcome_status })}
          />
        </label>
      </div>
      <label class="field">
        <span class="field-label">实际结果</span>
        <textarea rows={2} value={review.actual_result} onInput={(e) => setReview({ ...review, actual_result: (e.target as HTMLTextAreaElement).value })} />
      </label>
      <fieldset class="field">
        <legend class="field-label">各席位的判断后来如何</legend>
        <div class="seat-outcomes">
          {SEATS.map((seat) => (
            <label key={seat.id}>
              {seat.name}
              <select
                value={review.seat_outcomes.find((s) => s.role === seat.id)?.status ?? 'pending'}
                onChange={(e) => setSeat(seat.id, (e.target as HTMLSelectElement).value)}
              >
                {Object.entries(SEAT_OUTCOME_LABELS).map(([value, label]) => (
                  <option key={value} value={value}>
                    {label}
                  </option>
                ))}
              </select>
            </label>
          ))}
        </div>
      </fieldset>
      <ErrorText message={error} />
      {message && <p class="ok-text">{message}</p>}
      <button type="submit" class="button" disabled={saving}>
        {saving ? '正在保存…' : '保存回访'}
      </button>
    </form>
  );
}

async function download(runId: string, format: 'markdown' | 'html'): Promise<void> {
  try {
    const file = await downloadFile('GET', exportUrl(runId, format));
    saveFile(file, `veltrin-${runId.slice(0, 8)}.${format === 'html' ? 'html' : 'md'}`);
  } catch (caught) {
    if (caught instanceof ApiError && caught.missing) throw new Error('报告导出在当前版本中暂不可用。');
    throw caught;
  }
}

export function ExportButtons({ runId }: { runId: string }) {
  const [error, setError] = useState<string | null>(null);
  const run = (format: 'markdown' | 'html') => {
    setError(null);
    download(runId, format).catch((caught: Error) => setError(caught.message));
  };
  return (
    <div class="export">
      <button type="button" class="button" onClick={() => run('markdown')}>
        导出 Markdown
      </button>
      <button type="button" class="button" onClick={() => run('html')}>
        导出 HTML
      </button>
      <ErrorText message={error} />
    </div>
  );
}

export function Finished({ run, onChanged }: { run: RunRecord; onChanged: () => void }) {
  const [brief] = useLoaded(() => getDecisionBrief(run.id), [run.id, run.updated_at]);
  const [claims, reloadClaims] = useLoaded(() => getClaims(run.id), [run.id, run.updated_at]);
  const [outcomes, reloadOutcomes] = useLoaded<DecisionOutcomeRecord[]>(() => getOutcomes(run.id), [run.id]);
  const decision = run.final_decision;

  return (
    <div class="finished">
      {decision && (
        <section class="panel final-answer" aria-labelledby="final-title">
          <h2 id="final-title">最终答案</h2>
          <Markdown text={decision.final_answer} />
          {decision.confidence?.level && (
            <p class="muted small">
              置信度：{label(CONFIDENCE_LABELS, decision.confidence.level)}
              {decision.confidence.explanation ? ` · ${decision.confidence.explanation}` : ''}
            </p>
          )}
        </section>
      )}
      {brief.state === 'ready' && <BriefPanel brief={brief.value} />}
      {brief.state === 'unavailable' && <NotAvailable what="决策简报" />}
      {brief.state === 'error' && <p class="muted">{brief.message}</p>}

      <section class="panel" aria-labelledby="claims-title">
        <h2 id="claims-title">关键主张</h2>
        {claims.state === 'ready' && <Claims claims={claims.value} />}
        {claims.state === 'unavailable' && <p class="muted">关键主张在当前版本中暂不可用。</p>}
        {claims.state === 'error' && <p class="muted">{claims.message}</p>}
      </section>

      {brief.state !== 'loading' && <MemoryPanel runId={run.id} hasBrief={brief.state === 'ready'} />}

      <section class="panel" aria-labelledby="review-title">
        <h2 id="review-title">决策回访</h2>
        {outcomes.state === 'ready' && outcomes.value.length > 0 && (
          <ul class="outcomes">
            {outcomes.value.map((record) => (
              <li key={record.id}>
                {formatTime(record.created_at)} · {label(OUTCOME_STATUS_LABELS, record.review.outcome_status)}：
                {record.review.actual_result || record.review.selected_decision}
              </li>
            ))}
          </ul>
        )}
        {outcomes.state === 'unavailable' ? (
          <p class="muted">决策回访在当前版本中暂不可用。</p>
        ) : (
          <ReviewForm
            run={run}
            onSaved={() => {
              // A review changes the claims' basis; show the new badges at once.
              reloadOutcomes();
              reloadClaims();
              onChanged();
            }}
          />
        )}
      </section>
    </div>
  );
}
