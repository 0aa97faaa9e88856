import type { MemoryActionType, MemoryType } from '../api/memory';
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

export const MEMORY_TYPE_LABELS: Record<MemoryType, string> = {
  decision: '历史决策',
  superseded_decision: '已被取代的决策',
  assumption: '待验证假设',
  risk: '已知风险',
  unresolved_question: '未决问题',
  action: '后续行动',
  outcome: '先前结果',
};

export const PROPOSAL_STATUS_LABELS: Record<'pending' | 'approved' | 'rejected', string> = {
  pending: '待审核',
  approved: '已批准',
  rejected: '已拒绝',
};

export const MEMORY_ACTION_LABELS: Record<MemoryActionType, string> = {
  approved: '已批准',
  rejected: '已拒绝',
  disabled: '已停用',
  enabled: '已启用',
  deleted: '已删除',
};

export const MEMORY_VERIFICATION_LABELS: Record<string, string> = {
  unverified: '未经结果验证',
  supported_by_outcome: '结果印证',
  contradicted_by_outcome: '结果否定',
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
