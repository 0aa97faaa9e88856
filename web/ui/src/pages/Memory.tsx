import { useEffect, useState } from 'preact/hooks';
import { ApiError } from '../api/http';
import { listMemories, memoryAction, type MemoryView } from '../api/memory';
import { Empty, ErrorText, Failure, Loading, NotAvailable } from '../components/States';
import { useTopbar } from '../components/Topbar';
import { MEMORY_TYPE_LABELS, MEMORY_VERIFICATION_LABELS, formatTime } from '../lib/format';

type Action = 'disable' | 'enable' | 'delete';

function stateOf(view: MemoryView): { label: string; tone: string } {
  if (view.deleted) return { label: '已删除', tone: 'tag-danger' };
  if (view.active) return { label: '启用中', tone: 'tag-ok' };
  if (view.last_action === 'disabled') return { label: '已停用', tone: 'tag-warn' };
  return { label: '已过期', tone: 'tag-warn' };
}

function MemoryItem({ view, onChanged }: { view: MemoryView; onChanged: (next: MemoryView) => void }) {
  const [busy, setBusy] = useState<Action | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const state = stateOf(view);

  const act = async (action: Action) => {
    setBusy(action);
    setError(null);
    try {
      onChanged(await memoryAction(view.memory.id, action));
      setConfirming(false);
    } catch (caught) {
      setError((caught as Error).message);
    } finally {
      setBusy(null);
    }
  };

  return (
    <li class={`memory-item${view.deleted ? ' memory-deleted' : ''}`} data-memory-id={view.memory.id}>
      <div class="memory-meta">
        <span class="tag">{MEMORY_TYPE_LABELS[view.memory.type] ?? '记忆'}</span>
        <span class={`tag ${state.tone}`}>{state.label}</span>
        <span class="muted small">
          {MEMORY_VERIFICATION_LABELS[view.memory.verification_status] ?? '未经结果验证'} · 批准于 {formatTime(view.memory.created_at)}
          {view.memory.valid_until ? ` · 有效至 ${formatTime(view.memory.valid_until)}` : ''}
        </span>
      </div>
      <p class="memory-text">{view.memory.content}</p>
      <div class="actions">
        <a class="small" href={`/runs/${encodeURIComponent(view.memory.source_run_id)}`}>
          来源审议
        </a>
        {!view.deleted && view.last_action !== 'disabled' && (
          <button type="button" class="button small" disabled={busy !== null} onClick={() => act('disable')}>
            {busy === 'disable' ? '正在停用…' : '停用'}
          </button>
        )}
        {!view.deleted && view.last_action === 'disabled' && (
          <button type="button" class="button small" disabled={busy !== null} onClick={() => act('enable')}>
            {busy === 'enable' ? '正在启用…' : '启用'}
          </button>
        )}
        {!view.deleted &&
          (confirming ? (
            <span class="confirm" role="alertdialog" aria-label="确认删除记忆">
              <span>删除后不能再启用；已使用它的审议仍保留当时的内容。</span>
              <button type="button" class="button danger small" disabled={busy !== null} onClick={() => act('delete')}>
                确认删除
              </button>
              <button type="button" class="button small" onClick={() => setConfirming(false)}>
                保留
              </button>
            </span>
          ) : (
            <button type="button" class="button ghost small" onClick={() => setConfirming(true)}>
              删除
            </button>
          ))}
      </div>
      <ErrorText message={error} />
    </li>
  );
}

export default function MemoryLibrary() {
  const [memories, setMemories] = useState<MemoryView[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [unavailable, setUnavailable] = useState(false);
  const [showDeleted, setShowDeleted] = useState(false);
  const [tick, setTick] = useState(0);
  useTopbar({ title: '长期记忆库' }, []);

  useEffect(() => {
    const controller = new AbortController();
    setError(null);
    listMemories(controller.signal).then(setMemories, (caught: Error) => {
      if (caught.name === 'AbortError') return;
      if (caught instanceof ApiError && caught.missing) setUnavailable(true);
      else setError(caught.message);
    });
    return () => controller.abort();
  }, [tick]);

  if (unavailable) return <NotAvailable what="长期记忆" />;
  if (error) return <Failure message={error} onRetry={() => setTick((n) => n + 1)} />;
  if (!memories) return <Loading />;

  const deletedCount = memories.filter((view) => view.deleted).length;
  const shown = showDeleted ? memories : memories.filter((view) => !view.deleted);
  const replace = (next: MemoryView) =>
    setMemories((items) => (items ?? []).map((item) => (item.memory.id === next.memory.id ? next : item)));

  return (
    <div class="memory-library narrow">
      <p class="lead">
        这里是你从已完成审议中批准的长期记忆。新建审议时可以选择其中最多 20 条带入讨论；停用或删除不会改变已经开始的审议。
      </p>
      <p class="small">
        <a href="/runs">返回历史记录</a>
        {deletedCount > 0 && (
          <label class="inline-check">
            <input type="checkbox" checked={showDeleted} onChange={(e) => setShowDeleted((e.target as HTMLInputElement).checked)} />
            显示已删除的 {deletedCount} 条
          </label>
        )}
      </p>
      {memories.length === 0 ? (
        <Empty title="还没有长期记忆">
          <p>打开一次已完成的审议，在“长期记忆”中整理并批准记忆候选。</p>
          <a class="button" href="/runs">
            查看历史记录
          </a>
        </Empty>
      ) : (
        <ul class="memory-list">
          {shown.map((view) => (
            <MemoryItem key={view.memory.id} view={view} onChanged={replace} />
          ))}
        </ul>
      )}
    </div>
  );
}
