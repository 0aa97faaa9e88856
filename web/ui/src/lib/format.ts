export { MODE_LABELS, STATUS_LABELS, statusLabel } from './labels';
export { MEMORY_ACTION_LABELS, MEMORY_TYPE_LABELS, MEMORY_VERIFICATION_LABELS, PROPOSAL_STATUS_LABELS } from './labels';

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

const CURRENCY_SIGNS: Record<string, string> = { CNY: '¥', USD: '$' };

/** An estimated cost in the preferences' currency; "—" when it was not priced. */
export function formatCost(value: number | null | undefined, currency: string): string {
  if (value === null || value === undefined) return '—';
  const digits = value !== 0 && value < 0.01 ? 4 : 2;
  return `${CURRENCY_SIGNS[currency] ?? ''}${value.toFixed(digits)}`;
}
