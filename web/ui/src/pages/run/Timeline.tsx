import { useEffect, useState } from 'preact/hooks';
import type { DiscussionTurn, RunRecord } from '../../api/runs';
import { Markdown } from '../../components/Markdown';
import { copyText } from '../../lib/clipboard';
import { formatTime } from '../../lib/format';
import { SEATS, seatStyle, splitStance } from '../../lib/seats';

export { SEATS };

export type SeatState = 'waiting' | 'speaking' | 'done' | 'failed' | 'skipped';

const SEAT_STATE_LABELS: Record<SeatState, string> = {
  waiting: '等待',
  speaking: '发言中',
  done: '已发言',
  failed: '失败',
  skipped: '未参与',
};

export function seatStates(run: RunRecord, speaking: string | null): Record<string, SeatState> {
  const active = new Set(run.participant_roles.map((seat) => seat.id));
  const spoken = new Set(
    run.discussion_turns.filter((t) => t.speaker_type !== 'user' && t.round === run.discussion_round).map((t) => t.speaker_id),
  );
  const current = run.participant_roles[run.current_speaker_index]?.id;
  const states: Record<string, SeatState> = {};
  for (const seat of SEATS) {
    if (!active.has(seat.id)) states[seat.id] = 'skipped';
    else if (speaking === seat.id) states[seat.id] = 'speaking';
    else if (run.status === 'failed' && current === seat.id) states[seat.id] = 'failed';
    else if (spoken.has(seat.id)) states[seat.id] = 'done';
    else states[seat.id] = 'waiting';
  }
  return states;
}

/** The model each seat answers with in this run, from its assignments. */
export function seatModels(run: RunRecord): Record<string, string> {
  const models: Record<string, string> = {};
  for (const assignment of run.seat_assignments ?? []) {
    models[assignment.role] = [assignment.provider_name ?? assignment.provider_id, assignment.model].filter(Boolean).join(' / ');
  }
  return models;
}

/** Seconds since `since`, counted while it is set. */
export function useElapsed(since: number | null): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (since === null) return;
    setNow(Date.now());
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, [since]);
  return since === null ? 0 : Math.max(0, Math.floor((now - since) / 1000));
}

export function formatElapsed(seconds: number): string {
  return seconds < 60 ? `${seconds} 秒` : `${Math.floor(seconds / 60)} 分 ${seconds % 60} 秒`;
}

export function SeatRow({
  states,
  models,
  elapsed,
  usage = {},
}: {
  states: Record<string, SeatState>;
  models: Record<string, string>;
  elapsed: number;
  /** Tokens and cost per seat, already worded. */
  usage?: Record<string, string>;
}) {
  return (
    <ol class="seat-row" aria-label="席位状态">
      {SEATS.map((seat) => {
        const style = seatStyle(seat.id);
        const state = states[seat.id] ?? 'waiting';
        return (
          <li key={seat.id} class={`seat-chip ${style.className} state-${state}`} title={models[seat.id]}>
            <span class="seat-initial" aria-hidden="true">
              {style.initial}
            </span>
            <span class="seat-chip-text">
              <strong>{seat.name}</strong>
              <small>
                <span class="seat-chip-role">{seat.role} · </span>
                {SEAT_STATE_LABELS[state]}
                {state === 'speaking' ? ` · ${formatElapsed(elapsed)}` : ''}
              </small>
              {models[seat.id] && <small class="seat-chip-model">{models[seat.id]}</small>}
              {usage[seat.id] && <small class="seat-chip-usage">{usage[seat.id]}</small>}
            </span>
          </li>
        );
      })}
    </ol>
  );
}

function CopyButton({ text }: { text: string }) {
  const [state, setState] = useState<'idle' | 'done' | 'failed'>('idle');
  useEffect(() => {
    if (state === 'idle') return;
    const timer = window.setTimeout(() => setState('idle'), 1500);
    return () => window.clearTimeout(timer);
  }, [state]);
  return (
    <button
      type="button"
      class="button small ghost turn-copy"
      onClick={() => copyText(text).then((ok) => setState(ok ? 'done' : 'failed'))}
    >
      {state === 'done' ? '已复制' : state === 'failed' ? '复制失败' : '复制'}
    </button>
  );
}

function TurnCard({ turn }: { turn: DiscussionTurn }) {
  if (turn.speaker_type === 'user') {
    return (
      <article class="turn turn-user" aria-label="你的补充">
        <header>
          <strong>你</strong>
          <time class="muted small" dateTime={turn.created_at}>
            {formatTime(turn.created_at)}
          </time>
          <CopyButton text={turn.content} />
        </header>
        <div class="turn-text">{turn.content}</div>
      </article>
    );
  }
  const style = seatStyle(turn.speaker_id);
  const { stance, body } = splitStance(turn.content);
  return (
    <article class={`turn turn-agent ${style.className}`} aria-label={`${turn.speaker_name}的发言`}>
      <header>
        <span class="seat-initial" aria-hidden="true">
          {style.initial}
        </span>
        <strong>{turn.speaker_name}</strong>
        <span class="role-label">
          {turn.speaker_name}·{turn.role_label}
        </span>
        {turn.reused_from_run_id && <span class="tag small">沿用父审议</span>}
        <span class="muted small turn-model">{[turn.provider_name, turn.model].filter(Boolean).join(' / ')}</span>
        <time class="muted small" dateTime={turn.created_at}>
          {formatTime(turn.created_at)}
        </time>
        <CopyButton text={turn.content} />
      </header>
      {stance && <p class="stance">表态：{stance}</p>}
      {body && <Markdown text={body} class="turn-text" />}
    </article>
  );
}

/** A seat's answer while it is being written: replaced by its stored turn. */
export function LiveTurnCard({
  speakerId,
  text,
  firstTokenMs,
  elapsed,
}: {
  speakerId: string;
  text: string;
  firstTokenMs: number | null;
  elapsed: number;
}) {
  const seat = SEATS.find((s) => s.id === speakerId);
  const style = seatStyle(speakerId);
  const { stance, body } = splitStance(text);
  return (
    <article class={`turn turn-agent turn-live ${style.className}`} aria-label={`${seat?.name ?? ''}正在发言`} aria-busy="true">
      <header>
        <span class="seat-initial" aria-hidden="true">
          {style.initial}
        </span>
        <strong>{seat?.name}</strong>
        <span class="muted small">
          正在输出 · 首字 {firstTokenMs === null ? "—" : `${(firstTokenMs / 1000).toFixed(1)} 秒`} · 已用时 {formatElapsed(elapsed)}
        </span>
      </header>
      {stance && <p class="stance">表态：{stance}</p>}
      {body && <Markdown text={body} class="turn-text" />}
    </article>
  );
}

export function Timeline({ turns }: { turns: DiscussionTurn[] }) {
  return (
    <div class="timeline">
      {turns.map((turn) => (
        <TurnCard key={turn.id} turn={turn} />
      ))}
    </div>
  );
}
