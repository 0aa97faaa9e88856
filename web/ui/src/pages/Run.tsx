import { useLocation, useRoute } from 'preact-iso';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import {
  advance,
  followRunEvents,
  getRun,
  interject,
  runAction,
  type RunAction,
  type RunEvent,
  type RunLimits,
  type RunRecord,
} from '../api/runs';
import { ApiError } from '../api/http';
import { ErrorText, Failure, Loading } from '../components/States';
import { useTopbar } from '../components/Topbar';
import { formatNumber, formatTime, MODE_LABELS, statusLabel } from '../lib/format';
import { isImmersive, setImmersive } from '../lib/native';
import { ExportButtons, Finished } from './run/Finished';
import { FrozenSources } from './run/FrozenSources';
import { HighRiskPanel } from './run/HighRiskPanel';
import { RunMemories } from './run/MemoryPanel';
import { SeatRow, seatStates, Timeline } from './run/Timeline';

const LIVE_STATUSES = new Set(['queued', 'running', 'awaiting_final_input', 'failed', 'stopped']);
const ACTION_DONE: Partial<Record<RunAction, string>> = {
  cancel: '已取消',
  summarize: '正在生成最终答案',
  'retry-turn': '正在重试当前席位',
  resume: '已提高上限并继续',
  advance: '讨论继续',
};

// A steering action this back end does not offer yet says so instead of "Not Found".
function actionMessage(error: unknown): string {
  if (error instanceof ApiError && error.missing) return '这项操作在当前版本的本机服务中暂不可用。';
  return error instanceof Error ? error.message : String(error);
}

function raisedLimits(limits: RunLimits): RunLimits {
  return {
    max_model_calls: limits.max_model_calls + 4,
    max_tokens: Math.round(limits.max_tokens * 1.5),
    timeout_seconds: limits.timeout_seconds,
  };
}

function ResumeForm({ run, onResume, busy }: { run: RunRecord; onResume: (limits: RunLimits) => void; busy: boolean }) {
  const [limits, setLimits] = useState<RunLimits>(() => raisedLimits(run.limits));
  const field = (key: keyof RunLimits, label: string) => (
    <label class="field">
      <span class="field-label">{label}</span>
      <input
        type="number"
        min={1}
        value={limits[key]}
        onInput={(e) => setLimits({ ...limits, [key]: Number((e.target as HTMLInputElement).value) })}
      />
    </label>
  );
  return (
    <form
      class="resume-form"
      onSubmit={(e) => {
        e.preventDefault();
        onResume(limits);
      }}
    >
      <p>
        已达到上限：{run.error ?? run.limit_reason}。当前用量 {formatNumber(run.usage.model_calls)} 次调用 /{' '}
        {formatNumber(run.usage.input_tokens + run.usage.output_tokens)} Token。
      </p>
      <div class="field-row">
        {field('max_model_calls', '模型调用上限')}
        {field('max_tokens', 'Token 上限')}
        {field('timeout_seconds', '单席超时（秒）')}
      </div>
      <button type="submit" class="button primary" disabled={busy}>
        提额续跑
      </button>
    </form>
  );
}

export default function RunPage() {
  const { params } = useRoute();
  const { route } = useLocation();
  const id = params.id ?? '';
  const [run, setRun] = useState<RunRecord | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [lastEvent, setLastEvent] = useState<RunEvent | null>(null);
  const [speaking, setSpeaking] = useState<string | null>(null);
  const [reconnecting, setReconnecting] = useState(false);
  const [showReconnecting, setShowReconnecting] = useState(false);
  const [busy, setBusy] = useState<RunAction | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [actionNote, setActionNote] = useState<string | null>(null);
  const [composerError, setComposerError] = useState<string | null>(null);
  const [draft, setDraft] = useState('');
  const [menuOpen, setMenuOpen] = useState(false);
  const [immersive, setImmersiveState] = useState(isImmersive());
  const refreshTimer = useRef<number | undefined>(undefined);
  const bottom = useRef<HTMLDivElement>(null);

  const load = useCallback(() => {
    getRun(id).then(
      (record) => {
        setRun(record);
        setLoadError(null);
      },
      (error: Error) => setLoadError(error.message),
    );
  }, [id]);

  // Many events change more than the turn they carry; the saved record is the truth.
  const refreshSoon = useCallback(() => {
    window.clearTimeout(refreshTimer.current);
    refreshTimer.current = window.setTimeout(load, 120);
  }, [load]);

  useEffect(() => {
    setRun(null);
    load();
  }, [id]);

  const live = run !== null && LIVE_STATUSES.has(run.status);
  useEffect(() => {
    if (!live) return;
    const stop = followRunEvents(id, {
      onEvent(event) {
        setLastEvent(event);
        if (event.type === 'agent_turn_started') {
          const speaker = event.data.speaker as { id?: string } | undefined;
          setSpeaking(speaker?.id ?? null);
          return;
        }
        if (event.type === 'agent_turn_completed') {
          setSpeaking(null);
          const turn = event.data.turn as RunRecord['discussion_turns'][number] | undefined;
          if (turn) {
            setRun((current) =>
              current && !current.discussion_turns.some((t) => t.id === turn.id)
                ? { ...current, status: 'running', discussion_turns: [...current.discussion_turns, turn] }
                : current,
            );
          }
        }
        if (event.type === 'run_failed' || event.type === 'run_cancelled' || event.type === 'run_limit_reached') setSpeaking(null);
        refreshSoon();
      },
      onReconnecting: setReconnecting,
    });
    return stop;
  }, [id, live]);

  useEffect(() => {
    if (!reconnecting) {
      setShowReconnecting(false);
      return;
    }
    const timer = window.setTimeout(() => setShowReconnecting(true), 1000);
    return () => window.clearTimeout(timer);
  }, [reconnecting]);

  useEffect(() => () => setImmersive(false), []);

  useEffect(() => {
    if (live) bottom.current?.scrollIntoView({ block: 'end', behavior: 'smooth' });
  }, [run?.discussion_turns.length]);

  const act = async (action: RunAction, body?: unknown) => {
    setBusy(action);
    setActionError(null);
    setActionNote(null);
    setMenuOpen(false);
    try {
      const record = await runAction(id, action, body);
      if (action === 'rerun') {
        route(`/runs/${encodeURIComponent(record.id)}`);
        return;
      }
      setRun(record);
      setActionNote(ACTION_DONE[action] ?? null);
    } catch (error) {
      setActionError(actionMessage(error));
    } finally {
      setBusy(null);
    }
  };

  const sendInterjection = async (event: Event) => {
    event.preventDefault();
    const message = draft.trim();
    if (!message) return;
    setComposerError(null);
    setBusy('interject');
    try {
      setRun(await interject(id, message));
      setDraft('');
    } catch (error) {
      setComposerError(actionMessage(error));
    } finally {
      setBusy(null);
    }
  };

  const continueDiscussion = async () => {
    setBusy('advance');
    setActionError(null);
    setMenuOpen(false);
    try {
      setRun(await advance(id, draft.trim()));
      setDraft('');
    } catch (error) {
      setActionError(actionMessage(error));
    } finally {
      setBusy(null);
    }
  };

  const toggleImmersive = () => {
    const next = !isImmersive();
    setImmersive(next);
    setImmersiveState(next);
  };

  const progress = lastEvent?.progress ?? (run?.status === 'completed' ? 100 : 0);
  useTopbar(
    {
      title: '审议',
      status: run ? (
        <span class={`tag status-${run.status}`}>
          {statusLabel(run.status)}
          {live && run.status !== 'awaiting_final_input' ? ` · ${progress}%` : ''}
        </span>
      ) : undefined,
      actions: run ? (
        <button type="button" class="button small ghost" aria-pressed={immersive} onClick={toggleImmersive}>
          {immersive ? '退出专注' : '专注模式'}
        </button>
      ) : undefined,
    },
    [run?.status, progress, immersive, run === null],
  );

  if (loadError && !run) {
    const missing = loadError === '运行记录不存在';
    return missing ? (
      <div class="state state-empty">
        <h2>这条审议记录不存在</h2>
        <p>它可能已被删除。</p>
        <a class="button" href="/runs">
          查看历史记录
        </a>
      </div>
    ) : (
      <Failure message={loadError} onRetry={load} />
    );
  }
  if (!run) return <Loading />;

  const states = seatStates(run, speaking);
  const canInterject = ['queued', 'running', 'awaiting_final_input'].includes(run.status);
  const awaiting = run.status === 'awaiting_final_input';
  const summarizing = lastEvent?.type === 'summary_started' || lastEvent?.type === 'decision_brief_generating';

  return (
    <div class="run-page wide">
      <section class="question-card" aria-label="问题">
        <p class="question">{run.question}</p>
        <p class="muted small">
          {MODE_LABELS[run.mode]} · {run.template_name} · {formatTime(run.created_at)} · {formatNumber(run.usage.model_calls)} 次模型调用
        </p>
      </section>

      {run.source_snapshots && run.source_snapshots.length > 0 && (
        <FrozenSources projectName={run.project_name ?? ''} sources={run.source_snapshots} />
      )}

      {live && (
        <div class="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={progress}>
          <div class="progress-bar" style={{ width: `${progress}%` }} />
        </div>
      )}
      {live && lastEvent && (
        <p class="event-message" aria-live="polite">
          {lastEvent.message}
          {showReconnecting && <span class="reconnecting">重新连接中</span>}
        </p>
      )}

      {run.high_risk_control === true && (
        <HighRiskPanel runId={run.id} updatedAt={run.updated_at} />
      )}

      <RunMemories items={run.memory_snapshot ?? []} projectContext={run.project_context ?? ''} />

      <SeatRow states={states} />

      {run.discussion_turns.length === 0 && live ? (
        <p class="muted waiting-first">席位正在准备发言…</p>
      ) : (
        <Timeline turns={run.discussion_turns} />
      )}
      <div ref={bottom} />

      {run.status === 'failed' && (
        <div class="notice notice-failure" role="alert">
          <p>{run.error ?? '当前席位调用失败，已保留讨论进度。'}</p>
          <div class="actions">
            <button type="button" class="button primary" disabled={busy !== null} onClick={() => act('retry-turn')}>
              重试当前席位
            </button>
            <button type="button" class="button danger" disabled={busy !== null} onClick={() => act('cancel')}>
              取消
            </button>
          </div>
        </div>
      )}
      {run.status === 'stopped' && (
        <div class="notice notice-warn">
          <ResumeForm run={run} busy={busy !== null} onResume={(limits) => act('resume', limits)} />
        </div>
      )}
      {run.status === 'cancelled' && <p class="notice">审议已取消，已保留当前进度。</p>}

      {awaiting && (
        <div class="final-actions">
          <button type="button" class="button primary large" disabled={busy !== null || summarizing} onClick={() => act('summarize')}>
            {busy === 'summarize' || summarizing ? '正在生成…' : '生成最终答案'}
          </button>
          <div class="menu">
            <button type="button" class="button" aria-haspopup="true" aria-expanded={menuOpen} onClick={() => setMenuOpen(!menuOpen)}>
              更多操作
            </button>
            {menuOpen && (
              <div class="menu-items" role="menu">
                <button type="button" role="menuitem" onClick={continueDiscussion} disabled={busy !== null}>
                  继续讨论
                </button>
                <button type="button" role="menuitem" onClick={() => act('retry-turn')} disabled={busy !== null}>
                  重试当前席位
                </button>
                <button type="button" role="menuitem" class="danger" onClick={() => act('cancel')} disabled={busy !== null}>
                  取消
                </button>
              </div>
            )}
          </div>
        </div>
      )}
      {(run.status === 'running' || run.status === 'queued') && (
        <div class="final-actions">
          <button type="button" class="button danger ghost" disabled={busy !== null} onClick={() => act('cancel')}>
            取消审议
          </button>
        </div>
      )}
      <ErrorText message={actionError} />
      {actionNote && !actionError && run.status !== 'completed' && <p class="muted small">{actionNote}</p>}

      {canInterject && (
        <form class="composer" onSubmit={sendInterjection}>
          <label class="field">
            <span class="field-label">补充信息</span>
            <textarea
              rows={3}
              maxLength={6000}
              value={draft}
              placeholder="写下你知道而席位不知道的事"
              onInput={(e) => setDraft((e.target as HTMLTextAreaElement).value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && (e.metaKey || e.ctrlKey)) void sendInterjection(e);
              }}
            />
            <span class="field-hint">补充会进入公开讨论，下一位席位会看到它</span>
          </label>
          <ErrorText message={composerError} />
          <button type="submit" class="button" disabled={busy !== null || draft.trim().length === 0}>
            {busy === 'interject' ? '正在发送…' : '补充'}
          </button>
        </form>
      )}

      {run.status === 'completed' && <Finished run={run} onChanged={load} />}
      {(run.status === 'completed' || run.status === 'cancelled') && (
        <div class="after-actions">
          <ExportButtons runId={run.id} />
          <button type="button" class="button ghost" disabled={busy !== null} onClick={() => act('rerun')}>
            用同样的问题重新审议
          </button>
        </div>
      )}
    </div>
  );
}

