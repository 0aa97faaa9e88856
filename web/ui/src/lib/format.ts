import type { Mode, RunStatus } from '../api/runs';

export const STATUS_LABELS: Record<RunStatus, string> = {
  queued: '排队中',
  running: '讨论中',
  awaiting_final_input: '等待你的确认',
  completed: '已完成',
  failed: '失败',
  stopped: '已达上限',
  cancelled: '已取消',
};

export const MODE_LABELS: Record<Mode, string> = {
  quick: '快速',
  standard: '标准',
  rigorous: '严谨',
};

export function statusLabel(status: string): string {
  return STATUS_LABELS[status as RunStatus] ?? status;
}

const dateFormat = new Intl.DateTimeFormat('zh-CN', {
  year: 'numeric',
  month: '2-digit',
  day: '2-digit',
  hour: '2-digit',
  minute: '2-digit',
});

export function formatTime(iso: string | null | undefined): string {
  if (!iso) return '';
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? iso : dateFormat.format(date);
}

export function formatNumber(value: number | null | undefined): string {
  return value === null || value === undefined ? '—' : value.toLocaleString('zh-CN');
}
