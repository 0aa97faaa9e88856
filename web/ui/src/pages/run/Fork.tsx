import { useLocation } from 'preact-iso';
import { useEffect, useState } from 'preact/hooks';
import { actorIdValid } from '../../api/highRisk';
import {
  forkRun,
  getLineage,
  type ForkCheckpoint,
  type Mode,
  type RunFork,
  type RunForkLineage,
  type RunLimits,
  type RunRecord,
} from '../../api/runs';
import { ErrorText } from '../../components/States';
import { formatTime } from '../../lib/format';
import { CHECKPOINT_LABELS, label, MODE_LABELS } from '../../lib/labels';
import { underHighRisk } from '../../lib/runControls';
import { SEATS } from './Timeline';

const seatName = (id: string) => SEATS.find((seat) => seat.id === id)?.name ?? '席位';

/** The checkpoints this parent has: one per seat that spoke, and the two ends. */
function checkpoints(run: RunRecord): ForkCheckpoint[] {
  const seats = Math.min(4, run.participant_roles.length);
  const after = Array.from({ length: seats }, (_, index) => `after_seat_${index + 1}` as ForkCheckpoint);
  return ['before_deliberation', ...after, 'before_synthesis'];
}

export function ForkForm({ run }: { run: RunRecord }) {
  const { route } = useLocation();
  const [open, setOpen] = useState(false);
  const [checkpoint, setCheckpoint] = useState<ForkCheckpoint>('before_deliberation');
  const [reason, setReason] = useState('');
  const [scenario, setScenario] = useState('');
  const [mode, setMode] = useState<Mode | ''>('');
  const [limits, setLimits] = useState<RunLimits>(run.limits);
  const [autoSummarize, setAutoSummarize] = useState(false);
  const [actor, setActor] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const highRisk = underHighRisk(run);

  if (!open) {
    return (
      <button type="button" class="button ghost" onClick={() => setOpen(true)}>
        从检查点分叉
      </button>
    );
  }
  // Reused seats spoke in the parent's mode: another mode starts from the beginning.
  const reuses = checkpoint !== 'before_deliberation';
  const submit = async (event: Event) => {
    event.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const child = await forkRun(
        run.id,
        {
          checkpoint,
          reason: reason.trim(),
          prompt_append: scenario.trim(),
          mode: reuses || mode === '' ? null : mode,
          limits,
          auto_summarize: highRisk ? false : autoSummarize,
        },
        highRisk ? actor.trim() : undefined,
      );
      route(`/runs/${encodeURIComponent(child.id)}`);
    } catch (caught) {
      setError((caught as Error).message);
    } finally {
      setBusy(false);
    }
  };
  const limitField = (key: keyof RunLimits, text: string) => (
    <label class="field">
      <span class="field-label">{text}</span>
      <input type="number" min={1} value={limits[key]} onInput={(e) => setLimits({ ...limits, [key]: Number((e.target as HTMLInputElement).value) })} />
    </label>
  );
  return (
    <form class="panel fork-form" aria-label="分叉审议" onSubmit={submit}>
      <h2>从检查点分叉</h2>
      <p class="small muted">新的审议沿用检查点之前已完成的席位发言，只重新生成之后的部分；原审议保持不变。</p>
      <div class="field-row">
        <label class="field">
          <span class="field-label">分叉点</span>
          <select value={checkpoint} onChange={(e) => setCheckpoint((e.target as HTMLSelectElement).value as ForkCheckpoint)}>
            {checkpoints(run).map((value) => (
              <option key={value} value={value}>
                {label(CHECKPOINT_LABELS, value)}
              </option>
            ))}
          </select>
        </label>
        <label class="field">
          <span class="field-label">审议模式</span>
          <select value={reuses ? '' : mode} disabled={reuses} onChange={(e) => setMode((e.target as HTMLSelectElement).value as Mode | '')}>
            <option value="">保持原模式（{MODE_LABELS[run.mode]}）</option>
            {(Object.keys(MODE_LABELS) as Mode[]).map((value) => (
              <option key={value} value={value}>
                {MODE_LABELS[value]}
              </option>
            ))}
          </select>
          {reuses && <span class="field-hint">沿用席位发言时只能保持原模式</span>}
        </label>
      </div>
      <label class="field">
        <span class="field-label">分叉理由</span>
        <input value={reason} required minLength={3} maxLength={1000} onInput={(e) => setReason((e.target as HTMLInputElement).value)} />
      </label>
      <label class="field">
        <span class="field-label">新增情景</span>
        <textarea rows={3} maxLength={6000} value={scenario} placeholder="例如：如果预算再减少三成" onInput={(e) => setScenario((e.target as HTMLTextAreaElement).value)} />
        <span class="field-hint">会作为「新增情景约束」附在原问题之后</span>
      </label>
      <div class="field-row">
        {limitField('max_model_calls', '模型调用上限')}
        {limitField('max_tokens', 'Token 上限')}
        {limitField('timeout_seconds', '单席超时（秒）')}
      </div>
      {highRisk ? (
        <label class="field">
          <span class="field-label">操作人 ID</span>
          <input value={actor} required autocomplete="off" onInput={(e) => setActor((e.target as HTMLInputElement).value)} />
          <span class={`field-hint${actor.trim() && !actorIdValid(actor) ? ' error-text' : ''}`}>
            高风险审议的分叉是新的高风险案件，需要英文 ID（它通过请求头发送，不能包含中文）；批准不会被继承。
          </span>
        </label>
      ) : (
        <label class="switch">
          <input type="checkbox" checked={autoSummarize} onChange={(e) => setAutoSummarize((e.target as HTMLInputElement).checked)} />
          <span>四席发言后自动生成最终答案</span>
        </label>
      )}
      <ErrorText message={error} />
      <div class="actions">
        <button type="submit" class="button primary" disabled={busy || reason.trim().length < 3 || (highRisk && !actorIdValid(actor))}>
          {busy ? '正在创建…' : '创建分叉'}
        </button>
        <button type="button" class="button ghost" onClick={() => setOpen(false)}>
          收起
        </button>
      </div>
    </form>
  );
}

function ForkLine({ fork, side }: { fork: RunFork; side: 'parent' | 'child' }) {
  const target = side === 'parent' ? fork.parent_run_id : fork.child_run_id;
  return (
    <li>
      <a href={`/runs/${encodeURIComponent(target)}`}>{side === 'parent' ? '父审议' : `子审议 · ${formatTime(fork.created_at)}`}</a>
      <span class="muted small">
        {' '}
        · 分叉点：{label(CHECKPOINT_LABELS, fork.checkpoint)} · 理由：{fork.reason} · 沿用 {fork.reused_turn_ids.length} 条发言
        {fork.regenerated_seat_ids.length > 0 && ` · 重新生成：${fork.regenerated_seat_ids.map(seatName).join('、')}`}
      </span>
    </li>
  );
}

const MAX_ANCESTORS = 8;

/** The run's family: its forebears up to the first run, its parent's fork record and the forks made from it. */
export function Lineage({ runId, refresh }: { runId: string; refresh: string }) {
  const [lineage, setLineage] = useState<RunForkLineage | null>(null);
  const [ancestors, setAncestors] = useState<RunFork[]>([]);
  useEffect(() => {
    let live = true;
    setAncestors([]);
    getLineage(runId).then(
      async (value) => {
        if (!live) return;
        setLineage(value);
        // Older generations, nearest first, each one request; a family is short.
        const found: RunFork[] = [];
        let next = value.parent?.parent_run_id;
        while (next && found.length < MAX_ANCESTORS) {
          const up = await getLineage(next).catch(() => null);
          if (!live || !up?.parent) break;
          found.push(up.parent);
          next = up.parent.parent_run_id;
        }
        if (live) setAncestors(found);
      },
      () => live && setLineage(null),
    );
    return () => {
      live = false;
    };
  }, [runId, refresh]);
  if (!lineage || (!lineage.parent && lineage.children.length === 0)) return null;
  const prompt = lineage.parent?.changed_inputs.prompt_append;
  return (
    <section class="lineage" aria-label="分叉关系">
      <h2 class="small-heading">分叉关系</h2>
      {ancestors.length > 0 && (
        <p class="small muted">
          更早的来源：
          {[...ancestors].reverse().map((fork, index) => (
            <span key={fork.id}>
              {index > 0 && ' → '}
              <a href={`/runs/${encodeURIComponent(fork.parent_run_id)}`}>第 {index + 1} 代</a>
            </span>
          ))}
        </p>
      )}
      <ul>
        {lineage.parent && <ForkLine fork={lineage.parent} side="parent" />}
        {typeof prompt === 'string' && prompt && <li class="small">新增情景：{prompt}</li>}
        {lineage.children.map((fork) => (
          <ForkLine key={fork.id} fork={fork} side="child" />
        ))}
      </ul>
    </section>
  );
}
