import { useLocation, useRoute } from 'preact-iso';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import {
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
import type { Currency } from '../api/preferences';
import { usePreferredCurrency } from '../lib/currency';
import { formatCost, formatNumber, formatTime } from '../lib/format';
import { applyDelta, type LiveText } from '../lib/liveText';
import { CASE_STATUS_LABELS, label as labelOf, MODE_LABELS, statusLabel } from '../lib/labels';
import { runControls, underHighRisk } from '../lib/runControls';
import { isImmersive, setImmersive } from '../lib/native';
import { ExportButtons, Finished } from './run/Finished';
import { ForkForm, Lineage } from './run/Fork';
import { FrozenSources } from './run/FrozenSources';
import { HighRiskPanel, useHighRiskCase } from './run/HighRiskPanel';
import { RunMemories } from './run/MemoryPanel';
import {
  formatElapsed,
  LiveTurnCard,
  SEATS,
  SeatRow,
  seatModels,
  seatStates,
  Timeline,
  useElapsed,
} from './run/Timeline';

const LIVE_STATUSES = new Set(['queued', 'running', 'awaiting_final_input', 'failed', 'stopped']);
const ACTION_DONE: Partial<Record<RunAction, string>> = {
  cancel: '已取消',
  summarize: '正在生成最终答案',
  'retry-turn': '正在重试当前席位',
  resume: '已提高上限并继续',
};

// The progress line says what is happening, not only how far it has got.
function progressLabel(run: RunRecord, speakingName: string | null, summarizing: boolean, progress: number): string {
  if (run.status === 'failed') return '失败';
  if (run.status === 'completed' || run.status === 'cancelled') return statusLabel(run.status);
  if (run.status === 'stopped') return '已达上限';
  if (summarizing) return '正在生成最终答案';
  if (run.status === 'awaiting_final_input') return '等待你的确认';
  if (speakingName) return `${speakingName}正在发言 · ${progress}%`;
  return `${statusLabel(run.status)} · ${progress}%`;
}

/** The question, two lines high until the reader asks for all of it. */
// Tokens and cost of each seat's answer, worded for its chip.
function seatUsage(run: RunRecord, currency: Currency): Record<string, string> {
  const usage: Record<string, string> = {};
  for (const candidate of run.candidates ?? []) {
    const seat = candidate.candidate_id.replace(/^candidate-/, '');
    const tokens = candidate.usage.input_tokens + candidate.usage.output_tokens;
    usage[seat] =
      `${formatNumber(tokens)} Token` +
      (candidate.usage.estimated_cost !== null ? ` · ${formatCost(candidate.usage.estimated_cost, currency)}` : '');
  }
  return usage;
}

function QuestionCard({ run, currency }: { run: RunRecord; currency: Currency }) {
  const [open, setOpen] = useState(false);
  const [overflows, setOverflows] = useState(false);
  const text = useRef<HTMLParagraphElement>(null);
  useEffect(() => {
    const element = text.current;
    if (!element) return;
    const measure = () => setOverflows(element.scrollHeight > element.clientHeight + 1 || open);
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [run.question, open]);
  return (
    <section class="question-card" aria-label="问题">
      <p ref={text} id="run-question" class={open ? 'question' : 'question collapsed'}>
        {run.question}
      </p>
      {overflows && (
        <button type="button" class="link-button" aria-expanded={open} aria-controls="run-question" onClick={() => setOpen(!open)}>
          {open ? '收起问题' : '展开全文'}
        </button>
      )}
      <p class="muted small">
        {MODE_LABELS[run.mode]} · {run.template_name} · {formatTime(run.created_at)} · {formatNumber(run.usage.model_calls)} 次模型调用
        {' · '}
        {formatNumber(run.usage.input_tokens + run.usage.output_tokens)} Token
        {run.usage.estimated_cost !== null && ` · 估算费用 ${formatCost(run.usage.estimated_cost, currency)}`}
      </p>
    </section>
  );
}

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
  const [speakingSince, setSpeakingSince] = useState<number | null>(null);
  const [liveText, setLiveText] = useState<LiveText | null>(null);
  const currency = usePreferredCurrency();
  const [reconnecting, setReconnecting] = useState(false);
  const [showReconnecting, setShowReconnecting] = useState(false);
  const [busy, setBusy] = useState<RunAction | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [actionNote, setActionNote] = useState<string | null>(null);
  const [composerError, setComposerError] = useState<string | null>(null);
  const [draft, setDraft] = useState('');
  const [immersive, setImmersiveState] = useState(isImmersive());
  const refreshTimer = useRef<number | undefined>(undefined);
  const bottom = useRef<HTMLDivElement>(null);

  // Reads can overlap; only the latest one started may set the page.
  const loadSequence = useRef(0);
  const load = useCallback(() => {
    const sequence = ++loadSequence.current;
    getRun(id).then(
      (record) => {
        if (sequence !== loadSequence.current) return;
        setRun(record);
        setLoadError(null);
      },
      (error: Error) => sequence === loadSequence.current && setLoadError(error.message),
    );
  }, [id]);

  // Many events change more than the turn they carry; the saved record is the truth.
  // The first event after a quiet spell reads at once (a new turn shows
  // without delay); a burst behind it is folded into one more read.
  const refreshPending = useRef(false);
  const refreshSoon = useCallback(() => {
    if (refreshTimer.current !== undefined) {
      refreshPending.current = true;
      return;
    }
    load();
    const settle = () => {
      if (refreshPending.current) {
        refreshPending.current = false;
        load();
        refreshTimer.current = window.setTimeout(settle, 120);
      } else {
        refreshTimer.current = undefined;
      }
    };
    refreshTimer.current = window.setTimeout(settle, 120);
  }, [load]);

  // The page stays mounted when the address moves to another run (a fork,
  // a rerun): nothing of the previous run's session may carry over.
  useEffect(() => {
    setRun(null);
    setLastEvent(null);
    setSpeaking(null);
    setSpeakingSince(null);
    setLiveText(null);
    setActionNote(null);
    setActionError(null);
    setComposerError(null);
    setDraft('');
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
          setSpeakingSince(Date.now());
          return;
        }
        if (event.type === 'agent_turn_completed') {
          setSpeaking(null);
          setSpeakingSince(null);
          setLiveText(null);
          const turn = event.data.turn as RunRecord['discussion_turns'][number] | undefined;
          if (turn) {
            setRun((current) =>
              current && !current.discussion_turns.some((t) => t.id === turn.id)
                ? { ...current, status: 'running', discussion_turns: [...current.discussion_turns, turn] }
                : current,
            );
          }
        }
        if (['run_failed', 'run_cancelled', 'run_limit_reached', 'agent_turn_failed', 'summary_started'].includes(event.type)) {
          setSpeaking(null);
          setSpeakingSince(null);
          setLiveText(null);
        }
        refreshSoon();
      },
      onDelta(delta) {
        if (delta.run_id !== id) return;
        setLiveText((current) => applyDelta(current, delta, Date.now()));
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

  useEffect(
    () => () => {
      setImmersive(false);
      window.clearTimeout(refreshTimer.current);
    },
    [],
  );

  useEffect(() => {
    if (live) bottom.current?.scrollIntoView({ block: 'end', behavior: 'smooth' });
  }, [run?.discussion_turns.length]);

  // A growing answer keeps the page at its end only for a reader who is there.
  const atBottom = useRef(true);
  useEffect(() => {
    const look = () => {
      atBottom.current = window.innerHeight + window.scrollY >= document.documentElement.scrollHeight - 80;
    };
    window.addEventListener('scroll', look, { passive: true });
    return () => window.removeEventListener('scroll', look);
  }, []);
  useEffect(() => {
    if (liveText && atBottom.current) bottom.current?.scrollIntoView({ block: 'end' });
  }, [liveText?.characters]);

  const act = async (action: RunAction, body?: unknown) => {
    setBusy(action);
    setActionError(null);
    setActionNote(null);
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
    // The words leave the box as they are sent (the event stream may show
    // them in the debate before the answer arrives) and come back if refused.
    const sent = draft;
    setDraft('');
    try {
      setRun(await interject(id, message));
    } catch (error) {
      setDraft((current) => current || sent);
      setComposerError(actionMessage(error));
    } finally {
      setBusy(null);
    }
  };

  const toggleImmersive = () => {
    const next = !isImmersive();
    setImmersive(next);
    setImmersiveState(next);
  };

  const highRisk = run !== null && underHighRisk(run);
  const hrCase = useHighRiskCase(id, highRisk, run?.updated_at ?? '');
  const elapsed = useElapsed(speakingSince);
  const progress = lastEvent?.progress ?? (run?.status === 'completed' ? 100 : 0);
  const summarizing =
    run?.status === 'running' &&
    (busy === 'summarize' || lastEvent?.type === 'summary_started' || lastEvent?.type === 'decision_brief_generating');
  const speakingName = SEATS.find((seat) => seat.id === speaking)?.name ?? null;
  // Once the seats are done, a high-risk run is where its case is.
  const caseStatus = hrCase.record?.status;
  const label = !run
    ? ''
    : highRisk && caseStatus && run.status === 'awaiting_final_input'
      ? `高风险案件 · ${labelOf(CASE_STATUS_LABELS, caseStatus)}`
      : progressLabel(run, speakingName, summarizing, progress);
  useTopbar(
    {
      title: '审议',
      status: run ? <span class={`tag status-${run.status}`}>{label}</span> : undefined,
      actions: run ? (
        <button type="button" class="button small ghost" aria-pressed={immersive} onClick={toggleImmersive}>
          {immersive ? '退出专注' : '专注模式'}
        </button>
      ) : undefined,
    },
    [label, run?.status, immersive, run === null],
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
  const controls = runControls(run, hrCase.record?.status ?? null);
  const awaiting = run.status === 'awaiting_final_input';
  const showProgress = live && run.status !== 'failed' && run.status !== 'stopped';

  return (
    <div class="run-page wide">
      <QuestionCard run={run} currency={currency} />
      <Lineage runId={run.id} refresh={run.status} />

      {run.source_snapshots && run.source_snapshots.length > 0 && (
        <FrozenSources projectName={run.project_name ?? ''} sources={run.source_snapshots} />
      )}

      {showProgress && (
        <div class="progress" role="progressbar" aria-label="审议进度" aria-valuemin={0} aria-valuemax={100} aria-valuenow={progress}>
          <div class="progress-bar" style={{ width: `${progress}%` }} />
        </div>
      )}
      {live && (
        <p class="event-message" aria-live="polite">
          <strong>{label}</strong>
          {speakingName && ` · 已用时 ${formatElapsed(elapsed)}`}
          {lastEvent?.message && !summarizing ? ` · ${lastEvent.message}` : ''}
          {showReconnecting && <span class="reconnecting">重新连接中</span>}
        </p>
      )}

      {highRisk && <HighRiskPanel run={run} state={hrCase} onRunChanged={load} />}

      <RunMemories items={run.memory_snapshot ?? []} projectContext={run.project_context ?? ''} />

      <SeatRow states={states} models={seatModels(run)} elapsed={elapsed} usage={seatUsage(run, currency)} />

      {run.discussion_turns.length === 0 && (run.status === 'queued' || run.status === 'running') && !liveText ? (
        <p class="muted waiting-first">席位正在准备发言…</p>
      ) : (
        <Timeline turns={run.discussion_turns} />
      )}
      {liveText && (speaking === null || liveText.speaker === speaking) && (
        <LiveTurnCard
          speakerId={liveText.speaker}
          text={liveText.text}
          firstTokenMs={speakingSince === null ? null : Math.max(0, liveText.firstAt - speakingSince)}
          elapsed={elapsed}
        />
      )}
      <div ref={bottom} />

      {run.status === 'failed' && (
        <div class="notice notice-failure" role="alert">
          <p>当前席位调用失败，已保留讨论进度。</p>
          {run.error && <p class="small">原因：{run.error}</p>}
          {controls.retry && (
            <div class="actions">
              <button type="button" class="button primary" disabled={busy !== null} onClick={() => act('retry-turn')}>
                {busy === 'retry-turn' ? '正在重试…' : '重试当前席位'}
              </button>
            </div>
          )}
          <ErrorText message={actionError} />
        </div>
      )}
      {run.status === 'stopped' && (
        <div class="notice notice-warn">
          {controls.resume ? (
            <ResumeForm run={run} busy={busy !== null} onResume={(limits) => act('resume', limits)} />
          ) : (
            <p>审议已停止：{run.error ?? '已达到运行上限'}。</p>
          )}
          <ErrorText message={actionError} />
        </div>
      )}
      {run.status === 'cancelled' && <p class="notice">审议已取消，已保留当前进度。</p>}

      {(controls.interject || controls.summarize || controls.cancel) && (
        <div class="run-dock">
          {controls.interject && (
            <form class="composer" onSubmit={sendInterjection}>
              <label class="field">
                <span class="field-label">补充信息</span>
                <textarea
                  rows={2}
                  maxLength={6000}
                  value={draft}
                  placeholder="写下你知道而席位不知道的事"
                  onInput={(e) => setDraft((e.target as HTMLTextAreaElement).value)}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter' && (e.metaKey || e.ctrlKey)) void sendInterjection(e);
                  }}
                />
                <span class="field-hint">
                  {awaiting ? '补充会进入最终答案的依据' : '补充会进入公开讨论，下一位席位会看到它'}
                </span>
              </label>
              <ErrorText message={composerError} />
              <button type="submit" class="button" disabled={busy !== null || draft.trim().length === 0}>
                {busy === 'interject' ? '正在发送…' : '补充'}
              </button>
            </form>
          )}
          {(controls.summarize || controls.cancel) && (
            <div class="final-actions">
              {controls.summarize && (
                <button type="button" class="button primary large" disabled={busy !== null || summarizing} onClick={() => act('summarize')}>
                  {summarizing ? '正在生成…' : '生成最终答案'}
                </button>
              )}
              {controls.cancel && (
                <button type="button" class="button danger ghost" disabled={busy !== null} onClick={() => act('cancel')}>
                  {busy === 'cancel' ? '正在取消…' : '取消审议'}
                </button>
              )}
            </div>
          )}
          {run.status !== 'failed' && run.status !== 'stopped' && <ErrorText message={actionError} />}
          {actionNote && !actionError && <p class="muted small">{actionNote}</p>}
        </div>
      )}

      {run.status === 'completed' && <Finished run={run} onChanged={load} />}
      {/* A high-risk run never completes as a run; its report is exported at any step. */}
      {(run.status === 'completed' || run.status === 'cancelled' || highRisk) && (
        <div class="after-actions">
          <ExportButtons runId={run.id} />
          {controls.rerun && (
            <button type="button" class="button ghost" disabled={busy !== null} onClick={() => act('rerun')}>
              用同样的问题重新审议
            </button>
          )}
          <ErrorText message={actionError} />
        </div>
      )}
      {controls.fork && <ForkForm run={run} />}
    </div>
  );
}

