import { useEffect, useState } from 'preact/hooks';
import { ApiError } from '../../api/http';
import {
  approveProposal,
  listMemories,
  listProposals,
  proposeMemories,
  rejectProposal,
  type MemoryProposalView,
  memorySection,
  type RunMemorySnapshotItem,
} from '../../api/memory';
import { ErrorText } from '../../components/States';
import { MEMORY_TYPE_LABELS, PROPOSAL_STATUS_LABELS, formatTime } from '../../lib/format';

const MAX_CONTENT = 3000;

function ProposalItem({
  view,
  approvedText,
  onChanged,
}: {
  view: MemoryProposalView;
  /** The memory's own text once approved (it may have been edited). */
  approvedText: string | undefined;
  onChanged: (next: MemoryProposalView, memoryText?: string) => void;
}) {
  const [text, setText] = useState(view.proposal.content);
  const [busy, setBusy] = useState<'approve' | 'reject' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const trimmed = text.trim();
  const edited = trimmed !== view.proposal.content;

  const approve = async () => {
    setBusy('approve');
    setError(null);
    try {
      const memory = await approveProposal(view.proposal.id, edited ? trimmed : undefined);
      onChanged({ ...view, status: 'approved', memory_id: memory.memory.id, reviewed_at: memory.last_action_at }, memory.memory.content);
    } catch (caught) {
      setError((caught as Error).message);
    } finally {
      setBusy(null);
    }
  };
  const reject = async () => {
    setBusy('reject');
    setError(null);
    try {
      onChanged(await rejectProposal(view.proposal.id));
    } catch (caught) {
      setError((caught as Error).message);
    } finally {
      setBusy(null);
    }
  };

  return (
    <li class={`memory-proposal proposal-${view.status}`} data-proposal-id={view.proposal.id}>
      <div class="memory-meta">
        <span class="tag">{MEMORY_TYPE_LABELS[view.proposal.type] ?? '记忆'}</span>
        <span class={`tag ${view.status === 'approved' ? 'tag-ok' : view.status === 'rejected' ? 'tag-warn' : ''}`}>
          {PROPOSAL_STATUS_LABELS[view.status]}
        </span>
        <span class="muted small">{view.proposal.rationale}</span>
      </div>
      {view.status === 'pending' ? (
        <>
          <label class="field">
            <span class="field-label">记忆内容（可修改后批准）</span>
            <textarea rows={2} maxLength={MAX_CONTENT} value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
            {trimmed.length === 0 && <span class="field-hint">内容不能为空。</span>}
          </label>
          <div class="actions">
            <button type="button" class="button small primary" disabled={busy !== null || trimmed.length === 0} onClick={approve}>
              {busy === 'approve' ? '正在批准…' : edited ? '批准修改后的内容' : '批准'}
            </button>
            <button type="button" class="button small ghost" disabled={busy !== null} onClick={reject}>
              {busy === 'reject' ? '正在拒绝…' : '拒绝'}
            </button>
          </div>
        </>
      ) : (
        <p class="memory-text">
          {(view.status === 'approved' && approvedText) || view.proposal.content}
          {view.reviewed_at && <span class="muted small"> · {formatTime(view.reviewed_at)}</span>}
        </p>
      )}
      <ErrorText message={error} />
    </li>
  );
}

/** On a completed run with a brief: propose lessons, edit, approve or reject each. */
export function MemoryPanel({ runId, hasBrief }: { runId: string; hasBrief: boolean }) {
  const [proposals, setProposals] = useState<MemoryProposalView[] | null>(null);
  const [unavailable, setUnavailable] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [memoryTexts, setMemoryTexts] = useState<Record<string, string>>({});

  useEffect(() => {
    let live = true;
    listProposals(runId).then(
      (items) => {
        if (!live) return;
        setProposals(items);
        if (items.some((item) => item.status === 'approved')) {
          listMemories().then(
            (memories) =>
              live && setMemoryTexts(Object.fromEntries(memories.map((view) => [view.memory.id, view.memory.content]))),
            () => undefined,
          );
        }
      },
      (caught: unknown) => {
        if (!live) return;
        if (caught instanceof ApiError && caught.missing) setUnavailable(true);
        else setError((caught as Error).message);
      },
    );
    return () => {
      live = false;
    };
  }, [runId]);

  const propose = async () => {
    setBusy(true);
    setError(null);
    try {
      setProposals(await proposeMemories(runId));
    } catch (caught) {
      setError((caught as Error).message);
    } finally {
      setBusy(false);
    }
  };

  const replace = (next: MemoryProposalView, memoryText?: string) => {
    setProposals((items) => (items ?? []).map((item) => (item.proposal.id === next.proposal.id ? next : item)));
    if (next.memory_id && memoryText !== undefined) setMemoryTexts((texts) => ({ ...texts, [next.memory_id as string]: memoryText }));
  };

  return (
    <section class="panel memory-panel" aria-labelledby="memory-title">
      <header class="panel-head">
        <h2 id="memory-title">长期记忆</h2>
        <a class="small" href="/runs/memory">
          记忆库
        </a>
      </header>
      {unavailable ? (
        <p class="muted">长期记忆在当前版本中暂不可用。</p>
      ) : proposals === null ? (
        !error && <p class="muted small">正在载入…</p>
      ) : proposals.length === 0 ? (
        <>
          <p class="muted">
            从这次审议的决策简报中整理可带入以后审议的经验。只有你批准的内容才会成为长期记忆，且只在你开始新审议时明确选择后才会被使用。
          </p>
          {hasBrief ? (
            <button type="button" class="button" disabled={busy} onClick={propose}>
              {busy ? '正在整理…' : '整理记忆候选'}
            </button>
          ) : (
            <p class="muted small">这次审议没有决策简报，无法整理记忆候选。</p>
          )}
        </>
      ) : (
        <ul class="memory-proposals">
          {proposals.map((view) => (
            <ProposalItem
              key={view.proposal.id}
              view={view}
              approvedText={view.memory_id ? memoryTexts[view.memory_id] : undefined}
              onChanged={replace}
            />
          ))}
        </ul>
      )}
      <ErrorText message={error} />
    </section>
  );
}

/** The memories a run was given, and the exact text its seats saw. */
export function RunMemories({ items, projectContext }: { items: RunMemorySnapshotItem[]; projectContext: string }) {
  if (items.length === 0) return null;
  const text = memorySection(projectContext);
  return (
    <section class="panel run-memories" aria-labelledby="run-memories-title">
      <header class="panel-head">
        <h2 id="run-memories-title">本次使用的长期记忆</h2>
        <span class="muted small">{items.length} 条，开始时已固定，之后停用或删除也不会改变</span>
      </header>
      <ul>
        {items.map((item) => (
          <li key={item.memory_id}>
            <span class="tag">{MEMORY_TYPE_LABELS[item.type] ?? '记忆'}</span> {item.content}{' '}
            <a class="small" href={`/runs/${encodeURIComponent(item.source_run_id)}`}>
              来源审议
            </a>
          </li>
        ))}
      </ul>
      {text && (
        <details>
          <summary>席位看到的文字</summary>
          <pre class="memory-context" data-testid="run-memory-context">
            {text}
          </pre>
        </details>
      )}
    </section>
  );
}
