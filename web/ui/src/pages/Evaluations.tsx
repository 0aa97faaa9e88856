import { useLocation } from 'preact-iso';
import { useEffect, useState } from 'preact/hooks';
import { compareRuns } from '../api/decisions';
import { ApiError } from '../api/http';
import { listRuns, type RunSummary } from '../api/runs';
import { Empty, ErrorText, Loading, NotAvailable } from '../components/States';
import { formatTime } from '../lib/format';

type Comparison = Record<string, unknown>;

function Side({ label, brief }: { label: string; brief: Record<string, unknown> | undefined }) {
  if (!brief) return null;
  const reasons = (brief.decisive_reasons as { summary: string }[] | undefined) ?? [];
  return (
    <div class="compare-side">
      <h3>{label}</h3>
      <p>
        <span class="tag">{String(brief.status ?? '')}</span> <span class="tag">{String(brief.support ?? '')}</span>
      </p>
      <p class="compare-recommendation">{String(brief.recommendation ?? '').slice(0, 600)}</p>
      {reasons.length > 0 && (
        <ul>
          {reasons.map((r, i) => (
            <li key={i}>{r.summary}</li>
          ))}
        </ul>
      )}
    </div>
  );
}

function ComparisonView({ comparison }: { comparison: Comparison }) {
  const changed = Object.entries(comparison).filter(
    ([key, value]) => typeof value === 'boolean' || (key.endsWith('_changed') && value !== undefined),
  );
  return (
    <section class="panel" aria-label="比较结果">
      {changed.length > 0 && (
        <ul class="diff-flags">
          {changed.map(([key, value]) => (
            <li key={key}>
              <span class={value ? 'tag tag-warn' : 'tag tag-ok'}>{value ? '有变化' : '相同'}</span> {key}
            </li>
          ))}
        </ul>
      )}
      <div class="compare-grid">
        <Side label="左侧" brief={comparison.left as Record<string, unknown> | undefined} />
        <Side label="右侧" brief={comparison.right as Record<string, unknown> | undefined} />
      </div>
    </section>
  );
}

/** Side-by-side comparison of two finished runs' decision briefs. */
export default function Evaluations() {
  const { query, route } = useLocation();
  const [runs, setRuns] = useState<RunSummary[] | null>(null);
  const [left, setLeft] = useState(query.left ?? '');
  const [right, setRight] = useState(query.right ?? '');
  const [comparison, setComparison] = useState<Comparison | null>(null);
  const [unavailable, setUnavailable] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);

  useEffect(() => {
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
      .then(setComparison, (e: unknown) => {
        if (e instanceof ApiError && e.missing) setUnavailable(true);
        else setError((e as Error).message);
        setComparison(null);
      })
      .finally(() => setLoading(false));
  }, [query.left, query.right]);

  if (unavailable) return <NotAvailable what="审议比较" />;
  if (!runs && !error) return <Loading />;
  if (runs && runs.length < 2) {
    return (
      <Empty title="至少需要两次已完成的审议">
        <p>完成两次审议并生成最终答案后，可以在这里并排比较它们的决策简报。</p>
      </Empty>
    );
  }

  const option = (run: RunSummary) => (
    <option key={run.id} value={run.id}>
      {run.question.slice(0, 40)} · {formatTime(run.created_at)}
    </option>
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
          <span class="field-label">左侧审议</span>
          <select value={left} onChange={(e) => setLeft((e.target as HTMLSelectElement).value)}>
            <option value="">请选择</option>
            {runs?.map(option)}
          </select>
        </label>
        <label class="field grow">
          <span class="field-label">右侧审议</span>
          <select value={right} onChange={(e) => setRight((e.target as HTMLSelectElement).value)}>
            <option value="">请选择</option>
            {runs?.map(option)}
          </select>
        </label>
        <button type="submit" class="button primary" disabled={!left || !right}>
          比较
        </button>
      </form>
      <ErrorText message={error} />
      {loading && <Loading />}
      {comparison && <ComparisonView comparison={comparison} />}
    </div>
  );
}
