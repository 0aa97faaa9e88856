import { useLocation } from 'preact-iso';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { compareRuns, type DecisionBrief } from '../api/decisions';
import { ApiError } from '../api/http';
import { listRuns, type RunSummary } from '../api/runs';
import { Empty, ErrorText, Loading, NotAvailable } from '../components/States';
import { plainLines } from '../lib/briefText';
import { formatTime } from '../lib/format';
import { BRIEF_STATUS_LABELS, COMPARED_FIELD_LABELS, label, statusLabel, SUPPORT_LABELS } from '../lib/labels';

interface Comparison {
  left_run_id: string;
  right_run_id: string;
  related: boolean;
  left: DecisionBrief;
  right: DecisionBrief;
  changed_fields: string[];
  status_changed: boolean;
  recommendation_changed: boolean;
  support_changed: boolean;
  unresolved_added: string[];
  unresolved_removed: string[];
}

const COMPARED = ['status', 'recommendation', 'support', 'unresolved', 'actions', 'assumptions'];

function Side({ title, brief, run }: { title: string; brief: DecisionBrief; run: RunSummary | undefined }) {
  return (
    <div class="compare-side">
      <h3>{title}</h3>
      {run && (
        <p class="small muted">
          <a href={`/runs/${encodeURIComponent(run.id)}`}>{run.question.slice(0, 60)}</a> · {formatTime(run.created_at)}
        </p>
      )}
      <p>
        <span class={`tag brief-${brief.status}`}>{label(BRIEF_STATUS_LABELS, brief.status)}</span>{' '}
        <span class="tag">{label(SUPPORT_LABELS, brief.support)}</span>
      </p>
      <h4>建议</h4>
      <p class="compare-recommendation">{plainLines(brief.recommendation).join(' ').slice(0, 600)}</p>
      {brief.decisive_reasons.length > 0 && (
        <>
          <h4>关键理由</h4>
          <ul>
            {brief.decisive_reasons.map((reason) => (
              <li key={reason.id}>{plainLines(reason.summary).join(' ')}</li>
            ))}
          </ul>
        </>
      )}
      {brief.unresolved.length > 0 && (
        <>
          <h4>未决问题</h4>
          <ul>
            {brief.unresolved.map((issue) => (
              <li key={issue.id}>{plainLines(issue.issue).join(' ')}</li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}

function ComparisonView({ comparison, runs }: { comparison: Comparison; runs: RunSummary[] }) {
  const changed = new Set(comparison.changed_fields);
  const find = (id: string) => runs.find((run) => run.id === id);
  return (
    <section class="panel" aria-label="比较结果">
      <p>
        <span class={`tag ${comparison.related ? 'tag-ok' : ''}`}>{comparison.related ? '有分叉关系' : '无分叉关系'}</span>{' '}
        <span class="small muted">
          {comparison.related ? '两次审议来自同一个分叉家族。' : '两次审议彼此独立，没有分叉记录相连。'}
        </span>
      </p>
      <ul class="diff-flags" aria-label="比较的方面">
        {COMPARED.map((field) => (
          <li key={field}>
            <span class={changed.has(field) ? 'tag tag-warn' : 'tag tag-ok'}>{changed.has(field) ? '不同' : '相同'}</span>{' '}
            {label(COMPARED_FIELD_LABELS, field)}
          </li>
        ))}
      </ul>
      {(comparison.unresolved_added.length > 0 || comparison.unresolved_removed.length > 0) && (
        <div class="compare-grid">
          <div>
            <h4>右侧新增的未决问题</h4>
            <ul>
              {comparison.unresolved_added.map((text, index) => (
                <li key={index}>{plainLines(text).join(' ')}</li>
              ))}
            </ul>
          </div>
          <div>
            <h4>右侧已不再未决的问题</h4>
            <ul>
              {comparison.unresolved_removed.map((text, index) => (
                <li key={index}>{plainLines(text).join(' ')}</li>
              ))}
            </ul>
          </div>
        </div>
      )}
      <div class="compare-grid">
        <Side title="左侧" brief={comparison.left} run={find(comparison.left_run_id)} />
        <Side title="右侧" brief={comparison.right} run={find(comparison.right_run_id)} />
      </div>
    </section>
  );
}

/** Each option names its run by question, time, status and a short id, so two runs never read alike. */
function optionText(run: RunSummary): string {
  const question = run.question.length > 28 ? `${run.question.slice(0, 28)}…` : run.question;
  return `${question} · ${formatTime(run.created_at)} · ${statusLabel(run.status)} · #${run.id.slice(0, 6)}`;
}

/** Side-by-side comparison of two finished runs' decision briefs. */
export default function Evaluations() {
  const { query, route } = useLocation();
  const [runs, setRuns] = useState<RunSummary[] | null>(null);
  const [filter, setFilter] = useState('');
  const [left, setLeft] = useState(query.left ?? '');
  const [right, setRight] = useState(query.right ?? '');
  const [comparison, setComparison] = useState<Comparison | null>(null);
  const [unavailable, setUnavailable] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);

  useEffect(() => {
    // Only finished runs have a brief to compare.
    listRuns({ status: 'completed', limit: 100, offset: 0 }).then(
      (list) => setRuns(list.items),
      (e: Error) => setError(e.message),
    );
  }, []);

  useEffect(() => {
    if (!query.left || !query.right) return;
    setLoading(true);
    setError(null);
    compareRuns(query.left, query.right)
      .then((value) => setComparison(value as unknown as Comparison), (e: unknown) => {
        if (e instanceof ApiError && e.missing) setUnavailable(true);
        else setError((e as Error).message);
        setComparison(null);
      })
      .finally(() => setLoading(false));
  }, [query.left, query.right]);

  const shown = useMemo(() => {
    const text = filter.trim();
    return (runs ?? []).filter((run) => !text || run.question.includes(text) || run.id === left || run.id === right);
  }, [runs, filter, left, right]);

  if (unavailable) return <NotAvailable what="审议比较" />;
  if (!runs && !error) return <Loading />;
  if (runs && runs.length < 2) {
    return (
      <Empty title="至少需要两次已完成的审议">
        <p>完成两次审议并生成最终答案后，可以在这里并排比较它们的决策简报。</p>
      </Empty>
    );
  }

  const picker = (title: string, value: string, set: (id: string) => void, other: string) => (
    <label class="field grow">
      <span class="field-label">{title}</span>
      <select value={value} onChange={(e) => set((e.target as HTMLSelectElement).value)}>
        <option value="">请选择一次已完成的审议</option>
        {shown.map((run) => (
          <option key={run.id} value={run.id} disabled={run.id === other}>
            {optionText(run)}
          </option>
        ))}
      </select>
    </label>
  );

  return (
    <div class="evaluations">
      <form
        class="filters"
        onSubmit={(e) => {
          e.preventDefault();
          route(`/evaluations?left=${encodeURIComponent(left)}&right=${encodeURIComponent(right)}`);
        }}
      >
        <label class="field grow">
          <span class="field-label">按问题筛选</span>
          <input type="search" value={filter} placeholder="问题里的文字" onInput={(e) => setFilter((e.target as HTMLInputElement).value)} />
        </label>
        {picker('左侧审议', left, setLeft, right)}
        {picker('右侧审议', right, setRight, left)}
        <button type="submit" class="button primary" disabled={!left || !right || left === right}>
          比较
        </button>
      </form>
      <ErrorText message={error} />
      {loading && <Loading />}
      {comparison && runs && <ComparisonView comparison={comparison} runs={runs} />}
    </div>
  );
}
