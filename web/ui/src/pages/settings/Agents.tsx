import { useEffect, useState } from 'preact/hooks';
import { ApiError } from '../../api/http';
import { EnumSelect } from '../../components/EnumSelect';
import { EFFORT_LABELS } from '../../lib/labels';
import {
  getAssignments,
  listProviders,
  REASONING_EFFORTS,
  saveAssignments,
  type AgentAssignmentsConfig,
  type AgentModelAssignment,
  type ProviderProfile,
} from '../../api/providers';
import { ErrorText, Failure, Loading, NotAvailable } from '../../components/States';
import { seatStyle } from '../../lib/seats';

const ROLE_NAMES: Record<string, string> = {
  analyst: '析理 · 拆解者',
  challenger: '诘问 · 挑战者',
  builder: '构策 · 方案师',
  observer: '观澜 · 观察者',
  finalizer: '总结席 · 最终答案',
};

function AssignmentRow({
  assignment,
  providers,
  onChange,
}: {
  assignment: AgentModelAssignment;
  providers: ProviderProfile[];
  onChange: (next: AgentModelAssignment) => void;
}) {
  const provider = providers.find((p) => p.id === assignment.provider_id);
  const style = seatStyle(assignment.role);
  const listId = `models-${assignment.role}`;
  return (
    <fieldset class={`panel assignment ${style.className}`}>
      <legend>
        <span class="seat-initial" aria-hidden="true">
          {style.initial}
        </span>
        {ROLE_NAMES[assignment.role] ?? assignment.role}
      </legend>
      <div class="field-row">
        <label class="field">
          <span class="field-label">模型服务</span>
          <select
            value={assignment.provider_id}
            onChange={(e) => {
              const id = (e.target as HTMLSelectElement).value;
              const next = providers.find((p) => p.id === id);
              onChange({ ...assignment, provider_id: id, model: next?.default_model ?? '' });
            }}
          >
            {providers.map((p) => (
              <option key={p.id} value={p.id} disabled={!p.enabled}>
                {p.display_name}
              </option>
            ))}
          </select>
        </label>
        <label class="field">
          <span class="field-label">模型</span>
          <input list={listId} value={assignment.model} onInput={(e) => onChange({ ...assignment, model: (e.target as HTMLInputElement).value })} />
          <datalist id={listId}>
            {(provider?.available_models ?? []).map((m) => (
              <option key={m} value={m} />
            ))}
          </datalist>
        </label>
      </div>
      <div class="field-row">
        <label class="field">
          <span class="field-label">推理档位</span>
          <EnumSelect
            value={assignment.reasoning_effort}
            values={REASONING_EFFORTS}
            labels={EFFORT_LABELS}
            onChange={(reasoning_effort) => onChange({ ...assignment, reasoning_effort })}
          />
        </label>
        <label class="field">
          <span class="field-label">最长输出 Token</span>
          <input type="number" min={128} max={8000} value={assignment.max_output_tokens} onInput={(e) => onChange({ ...assignment, max_output_tokens: Number((e.target as HTMLInputElement).value) })} />
        </label>
        <label class="field">
          <span class="field-label">温度</span>
          <input type="number" min={0} max={2} step={0.1} value={assignment.temperature} onInput={(e) => onChange({ ...assignment, temperature: Number((e.target as HTMLInputElement).value) })} />
        </label>
        <label class="field">
          <span class="field-label">超时（秒）</span>
          <input type="number" min={1} max={180} value={assignment.timeout_seconds} onInput={(e) => onChange({ ...assignment, timeout_seconds: Number((e.target as HTMLInputElement).value) })} />
        </label>
      </div>
    </fieldset>
  );
}

export default function Agents() {
  const [config, setConfig] = useState<AgentAssignmentsConfig | null>(null);
  const [providers, setProviders] = useState<ProviderProfile[] | null>(null);
  const [unavailable, setUnavailable] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const [saving, setSaving] = useState(false);

  const load = () => {
    setError(null);
    Promise.all([getAssignments(), listProviders()]).then(
      ([assignments, profiles]) => {
        setConfig(assignments);
        setProviders(profiles);
      },
      (e: unknown) => {
        if (e instanceof ApiError && e.missing) setUnavailable(true);
        else setError((e as Error).message);
      },
    );
  };
  useEffect(load, []);

  if (unavailable) return <NotAvailable what="席位设置" />;
  if (error) return <Failure message={error} onRetry={load} />;
  if (!config || !providers) return <Loading />;

  const save = async (event: Event) => {
    event.preventDefault();
    setSaving(true);
    setSaveError(null);
    setSaved(false);
    try {
      setConfig(await saveAssignments(config));
      setSaved(true);
    } catch (caught) {
      setSaveError((caught as Error).message);
    } finally {
      setSaving(false);
    }
  };

  return (
    <form class="narrow settings" onSubmit={save}>
      <p class="lead">为每个席位选择模型。新建审议时会使用这里保存的配置。</p>
      {config.seats.map((seat, index) => (
        <AssignmentRow
          key={seat.role}
          assignment={seat}
          providers={providers}
          onChange={(next) => setConfig({ ...config, seats: config.seats.map((s, i) => (i === index ? next : s)) })}
        />
      ))}
      <AssignmentRow assignment={config.finalizer} providers={providers} onChange={(next) => setConfig({ ...config, finalizer: next })} />
      <ErrorText message={saveError} />
      {saved && <p class="ok-text">席位配置已保存。</p>}
      <button type="submit" class="button primary" disabled={saving}>
        {saving ? '正在保存…' : '保存席位配置'}
      </button>
    </form>
  );
}
