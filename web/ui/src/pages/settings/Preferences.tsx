import { useEffect, useState } from 'preact/hooks';
import {
  getPreferences,
  MAX_MODEL_PRICES,
  savePreferences,
  type Currency,
  type ModelPrice,
  type Preferences as PreferenceRecord,
} from '../../api/preferences';
import { ApiError } from '../../api/http';
import { ErrorText, Loading } from '../../components/States';

const CURRENCIES: [Currency, string][] = [
  ['CNY', '人民币（¥）'],
  ['USD', '美元（$）'],
];

const EMPTY_PRICE: ModelPrice = { provider_id: '', model: '', input_per_million: 0, output_per_million: 0 };

function message(error: unknown): string {
  if (error instanceof ApiError && error.missing) return '当前版本的本机服务暂不支持偏好设置。';
  return error instanceof Error ? error.message : String(error);
}

/** The preferences the back end keeps: live seat output and model prices. */
export function PreferencesSection() {
  const [saved, setSaved] = useState<PreferenceRecord | null>(null);
  const [draft, setDraft] = useState<PreferenceRecord | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    getPreferences()
      .then((value) => {
        setSaved(value);
        setDraft(value);
      })
      .catch((e) => setLoadError(message(e)));
  }, []);

  if (loadError) return <ErrorText message={loadError} />;
  if (!draft || !saved) return <Loading />;

  const setPrice = (index: number, change: Partial<ModelPrice>) =>
    setDraft({ ...draft, model_prices: draft.model_prices.map((p, i) => (i === index ? { ...p, ...change } : p)) });
  const number = (value: string) => (value.trim() === '' ? 0 : Number(value));
  const invalid = draft.model_prices.some(
    (p) =>
      !p.provider_id.trim() ||
      !p.model.trim() ||
      !Number.isFinite(p.input_per_million) ||
      !Number.isFinite(p.output_per_million) ||
      p.input_per_million < 0 ||
      p.output_per_million < 0,
  );
  const changed = JSON.stringify(draft) !== JSON.stringify(saved);

  const save = async () => {
    setBusy(true);
    setError(null);
    setNote(null);
    try {
      const trimmed = {
        ...draft,
        model_prices: draft.model_prices.map((p) => ({ ...p, provider_id: p.provider_id.trim(), model: p.model.trim() })),
      };
      const stored = await savePreferences(trimmed);
      setSaved(stored);
      setDraft(stored);
      setNote('已保存');
    } catch (e) {
      setError(message(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section class="preferences" aria-label="偏好">
      <h2 class="field-label">偏好</h2>
      <div class="switches">
        <label class="switch">
          <input
            type="checkbox"
            checked={draft.live_seat_output}
            onChange={(e) => setDraft({ ...draft, live_seat_output: (e.target as HTMLInputElement).checked })}
          />
          <span>
            实时显示席位发言
            <small>开启后，支持流式输出的模型会边写边显示；关闭时与以往一样，整段发言完成后才出现。</small>
          </span>
        </label>
      </div>
      <fieldset class="field">
        <legend class="field-label">费用币种</legend>
        <div class="segmented">
          {CURRENCIES.map(([value, label]) => (
            <label key={value} class={draft.currency === value ? 'segment active' : 'segment'}>
              <input
                type="radio"
                name="currency"
                checked={draft.currency === value}
                onChange={() => setDraft({ ...draft, currency: value })}
              />
              <span>{label}</span>
            </label>
          ))}
        </div>
      </fieldset>
      <fieldset class="field">
        <legend class="field-label">模型价格（每百万 Token）</legend>
        {draft.model_prices.length === 0 && <p class="muted small">尚未设置价格；审议只显示 Token 数，不估算费用。</p>}
        {draft.model_prices.map((price, index) => (
          <div class="price-row" key={index}>
            <input
              class="input"
              aria-label="Provider ID"
              placeholder="Provider ID"
              value={price.provider_id}
              onInput={(e) => setPrice(index, { provider_id: (e.target as HTMLInputElement).value })}
            />
            <input
              class="input"
              aria-label="模型"
              placeholder="模型"
              value={price.model}
              onInput={(e) => setPrice(index, { model: (e.target as HTMLInputElement).value })}
            />
            <input
              class="input"
              aria-label="输入价格"
              type="number"
              min="0"
              step="any"
              value={price.input_per_million}
              onInput={(e) => setPrice(index, { input_per_million: number((e.target as HTMLInputElement).value) })}
            />
            <input
              class="input"
              aria-label="输出价格"
              type="number"
              min="0"
              step="any"
              value={price.output_per_million}
              onInput={(e) => setPrice(index, { output_per_million: number((e.target as HTMLInputElement).value) })}
            />
            <button
              type="button"
              class="button small ghost"
              onClick={() => setDraft({ ...draft, model_prices: draft.model_prices.filter((_, i) => i !== index) })}
            >
              删除
            </button>
          </div>
        ))}
        {draft.model_prices.length < MAX_MODEL_PRICES && (
          <button
            type="button"
            class="button small"
            onClick={() => setDraft({ ...draft, model_prices: [...draft.model_prices, { ...EMPTY_PRICE }] })}
          >
            添加价格
          </button>
        )}
        {invalid && <p class="error-text">每个价格都需要 Provider ID 和模型，价格不能为负数。</p>}
      </fieldset>
      <div class="actions">
        <button type="button" class="button primary" disabled={busy || invalid || !changed} onClick={save}>
          {busy ? '正在保存…' : '保存偏好'}
        </button>
        {note && !changed && <span class="muted small">{note}</span>}
      </div>
      <ErrorText message={error} />
      <p class="muted small">偏好保存在本机服务中，对之后开始的发言生效。费用按你填写的价格估算，仅在页面上显示。</p>
    </section>
  );
}
