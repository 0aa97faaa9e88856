import { useLocation } from 'preact-iso';
import { useEffect, useRef, useState } from 'preact/hooks';
import { deleteRun, getRun, listRuns, RUN_STATUSES, type RunList, type RunSummary } from '../api/runs';
import { Empty, ErrorText, Failure, Loading } from '../components/States';
import { usePreferredCurrency } from '../lib/currency';
import { formatCost, formatTime, MODE_LABELS, statusLabel } from '../lib/format';

const PAGE_SIZE = 20;

export default function History() {
  const { query, route } = useLocation();
  const currency = usePreferredCurrency();
  const q = query.q ?? '';
  const status = query.status ?? '';
  const page = Math.max(1, Number(query.page ?? '1') || 1);
  const [search, setSearch] = useState(q);
  const [list, setList] = useState<RunList<RunSummary> | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [deleteError, setDeleteError] = useState<string | null>(null);
  // Whether the run being confirmed may be deleted here: the listing does not
  // say which runs are under high-risk control, and the back end refuses to
  // delete those (and records the attempt in the case's audit trail).
  const [deletable, setDeletable] = useState<'checking' | 'yes' | 'high_risk'>('checking');
  const [tick, setTick] = useState(0);

  // The box follows the address only when the address changes (back, forward,
  // a cleared filter): syncing on the first render too would wipe out what
  // was typed before the page's effects ran.
  const shownQuery = useRef(q);
  useEffect(() => {
    if (shownQuery.current === q) return;
    shownQuery.current = q;
    setSearch(q);
  }, [q]);

  useEffect(() => {
    const controller = new AbortController();
    setError(null);
    listRuns({ q, status, limit: PAGE_SIZE, offset: (page - 1) * PAGE_SIZE }, controller.signal).then(setList, (e: Error) => {
      if (e.name !== 'AbortError') setError(e.message);
    });
    return () => controller.abort();
  }, [q, status, page, tick]);

  const go = (next: { q?: string; status?: string; page?: number }) => {
    const params = new URLSearchParams();
    const nq = next.q ?? q;
    const ns = next.status ?? status;
    const np = next.page ?? 1;
    if (nq) params.set('q', nq);
    if (ns) params.set('status', ns);
    if (np > 1) params.set('page', String(np));
    const text = params.toString();
    route(`/runs${text ? `?${text}` : ''}`);
  };

  const remove = async (id: string) => {
    setDeleteError(null);
    try {
      await deleteRun(id);
      setConfirming(null);
      setTick((n) => n + 1);
    } catch (e) {
      setDeleteError((e as Error).message);
    }
  };

  const pages = list ? Math.max(1, Math.ceil(list.total / PAGE_SIZE)) : 1;

  return (
    <div class="history narrow">
      <p class="small history-links">
        <a href="/runs/projects">资料空间</a>
        <span class="muted"> · 历史资料与导入的来源</span>
        <a href="/runs/memory">长期记忆库</a>
      </p>
      <form
        class="filters"
        role="search"
        onSubmit={(e) => {
          e.preventDefault();
          go({ q: search.trim() });
        }}
      >
        <label class="field grow">
          <span class="field-label">搜索问题</span>
          <input type="search" value={search} maxLength={1000} placeholder="问题中的文字" onInput={(e) => setSearch((e.target as HTMLInputElement).value)} />
        </label>
        <label class="field">
          <span class="field-label">状态</span>
          <select value={status} onChange={(e) => go({ status: (e.target as HTMLSelectElement).value })}>
            <option value="">全部</option>
            {RUN_STATUSES.map((value) => (
              <option key={value} value={value}>
                {statusLabel(value)}
              </option>
            ))}
          </select>
        </label>
        <button type="submit" class="button">
          搜索
        </button>
      </form>

      {error && <Failure message={error} onRetry={() => setTick((n) => n + 1)} />}
      {!error && !list && <Loading />}
      {list && list.items.length === 0 && (
        q || status ? (
          <Empty title="没有符合条件的审议">
            <button type="button" class="button" onClick={() => go({ q: '', status: '' })}>
              清除筛选
            </button>
          </Empty>
        ) : (
          <Empty title="还没有审议记录">
            <p>提出第一个问题，四位席位会一起讨论它。</p>
            <a class="button primary" href="/">
              新建审议
            </a>
          </Empty>
        )
      )}
      {list && list.items.length > 0 && (
        <>
          <p class="muted small">共 {list.total} 条</p>
          <ul class="run-list">
            {list.items.map((item) => (
              <li key={item.id} class="run-item">
                <a class="run-link" href={`/runs/${encodeURIComponent(item.id)}`}>
                  <span class="run-question">{item.question}</span>
                  <span class="muted small">
                    <span class={`tag status-${item.status}`}>{statusLabel(item.status)}</span> {MODE_LABELS[item.mode] ?? item.mode} ·{' '}
                    {formatTime(item.created_at)}
                    {item.has_final_decision ? ' · 有最终答案' : ''}
                    {item.usage.estimated_cost !== null && ` · 估算费用 ${formatCost(item.usage.estimated_cost, currency)}`}
                  </span>
                </a>
                {confirming === item.id && deletable === 'checking' ? (
                  <div class="confirm" role="status">
                    <span class="muted">正在确认能否删除…</span>
                  </div>
                ) : confirming === item.id && deletable === 'high_risk' ? (
                  <div class="confirm" role="alertdialog" aria-label="不能删除">
                    <span>该审议受高风险控制，不能在这里删除；请在审议页通过案件流程处理。</span>
                    <a class="button small" href={`/runs/${encodeURIComponent(item.id)}`}>
                      打开审议
                    </a>
                    <button type="button" class="button small" onClick={() => setConfirming(null)}>
                      关闭
                    </button>
                  </div>
                ) : confirming === item.id ? (
                  <div class="confirm" role="alertdialog" aria-label="确认删除">
                    <span>删除后无法恢复。</span>
                    <button type="button" class="button danger small" onClick={() => remove(item.id)}>
                      确认删除
                    </button>
                    <button type="button" class="button small" onClick={() => setConfirming(null)}>
                      保留
                    </button>
                    <ErrorText message={deleteError} />
                  </div>
                ) : (
                  <button
                    type="button"
                    class="button ghost small"
                    aria-label={`删除：${item.question.slice(0, 20)}`}
                    onClick={() => {
                      setDeleteError(null);
                      setDeletable('checking');
                      setConfirming(item.id);
                      getRun(item.id).then(
                        (run) => setDeletable(run.high_risk_control === true ? 'high_risk' : 'yes'),
                        // The back end has the last word: a failed look-up leaves the choice to it.
                        () => setDeletable('yes'),
                      );
                    }}
                  >
                    删除
                  </button>
                )}
              </li>
            ))}
          </ul>
          {pages > 1 && (
            <nav class="pager" aria-label="分页">
              <button type="button" class="button small" disabled={page <= 1} onClick={() => go({ page: page - 1 })}>
                上一页
              </button>
              <span>
                第 {page} / {pages} 页
              </span>
              <button type="button" class="button small" disabled={page >= pages} onClick={() => go({ page: page + 1 })}>
                下一页
              </button>
            </nav>
          )}
        </>
      )}
    </div>
  );
}
