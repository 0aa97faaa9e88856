import { useEffect, useState } from 'preact/hooks';
import { ApiError } from '../../api/http';
import { EnumSelect } from '../../components/EnumSelect';
import { EFFORT_LABELS } from '../../lib/labels';
import {
  BUILTIN_PROVIDER_IDS,
  activateProvider,
  createProvider,
  deleteProvider,
  detectCcSwitch,
  fetchModels,
  getAssignments,
  listProviders,
  removeCredential,
  REASONING_EFFORTS,
  saveAssignments,
  testProvider,
  updateProvider,
  type CcSwitchDetection,
  type ProviderFields,
  type ProviderProfile,
  type ProviderType,
} from '../../api/providers';
import { ErrorText, Failure, Loading, NotAvailable } from '../../components/States';
import { formatTime } from '../../lib/format';

const TYPE_LABELS: Record<ProviderType, string> = {
  ccswitch_local: 'CC Switch 本机代理',
  openai_official: 'OpenAI 官方',
  openai_compatible: 'OpenAI 兼容服务',
  mock: '本地演示',
};

const KEY_SOURCE: Record<string, string> = { environment: '来自环境变量', system: '已保存在系统凭据中', none: '未配置' };

function ProviderForm({
  profile,
  onSaved,
  onCancel,
}: {
  profile?: ProviderProfile;
  onSaved: (profile: ProviderProfile) => void;
  onCancel: () => void;
}) {
  const [type, setType] = useState<ProviderType>(profile?.provider_type ?? 'openai_compatible');
  const [name, setName] = useState(profile?.display_name ?? '');
  const [baseUrl, setBaseUrl] = useState(profile?.base_url ?? '');
  const [model, setModel] = useState(profile?.default_model ?? '');
  const [apiKey, setApiKey] = useState('');
  const [keyEnv, setKeyEnv] = useState(profile?.api_key_env ?? '');
  const [effort, setEffort] = useState(profile?.reasoning_effort ?? 'high');
  const [timeout, setTimeoutSeconds] = useState(profile?.timeout_seconds ?? 30);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  const save = async (event: Event) => {
    event.preventDefault();
    setSaving(true);
    setError(null);
    const fields: ProviderFields = {
      display_name: name.trim(),
      base_url: baseUrl.trim(),
      default_model: model.trim(),
      reasoning_effort: effort,
      timeout_seconds: timeout,
      api_key_env: keyEnv.trim() ? keyEnv.trim() : null,
    };
    if (apiKey) fields.api_key = apiKey;
    try {
      const saved = profile
        ? await updateProvider(profile.id, fields)
        : await createProvider({ ...fields, display_name: name.trim(), provider_type: type });
      setApiKey('');
      onSaved(saved);
    } catch (caught) {
      setError((caught as Error).message);
    } finally {
      setSaving(false);
    }
  };

  return (
    <form class="provider-form" onSubmit={save}>
      {!profile && (
        <label class="field">
          <span class="field-label">类型</span>
          <select value={type} onChange={(e) => setType((e.target as HTMLSelectElement).value as ProviderType)}>
            <option value="openai_compatible">{TYPE_LABELS.openai_compatible}</option>
            <option value="openai_official">{TYPE_LABELS.openai_official}</option>
            <option value="ccswitch_local">{TYPE_LABELS.ccswitch_local}</option>
          </select>
        </label>
      )}
      <div class="field-row">
        <label class="field">
          <span class="field-label">名称</span>
          <input value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} required />
        </label>
        <label class="field">
          <span class="field-label">接口地址</span>
          <input value={baseUrl} placeholder="https://…/v1" onInput={(e) => setBaseUrl((e.target as HTMLInputElement).value)} />
        </label>
      </div>
      <div class="field-row">
        <label class="field">
          <span class="field-label">默认模型</span>
          <input
            value={model}
            list={profile ? `models-${profile.id}` : undefined}
            onInput={(e) => setModel((e.target as HTMLInputElement).value)}
          />
          {profile && (
            <datalist id={`models-${profile.id}`}>
              {profile.available_models.map((m) => (
                <option key={m} value={m} />
              ))}
            </datalist>
          )}
        </label>
        <label class="field">
          <span class="field-label">推理档位</span>
          <EnumSelect value={effort} values={REASONING_EFFORTS} labels={EFFORT_LABELS} onChange={setEffort} />
        </label>
        <label class="field">
          <span class="field-label">超时（秒）</span>
          <input type="number" min={1} max={180} value={timeout} onInput={(e) => setTimeoutSeconds(Number((e.target as HTMLInputElement).value))} />
        </label>
      </div>
      <div class="field-row">
        <label class="field">
          <span class="field-label">API Key</span>
          <input
            type="password"
            autoComplete="off"
            value={apiKey}
            placeholder={profile?.has_api_key ? '已配置；留空保持不变' : '至少 8 个字符'}
            onInput={(e) => setApiKey((e.target as HTMLInputElement).value)}
          />
          <span class="field-hint">保存在系统凭据存储中，不会写入数据库或显示在页面上。</span>
        </label>
        <label class="field">
          <span class="field-label">或从环境变量读取</span>
          <input value={keyEnv} placeholder="例如 MY_PROVIDER_KEY" pattern="[A-Z][A-Z0-9_]*" onInput={(e) => setKeyEnv((e.target as HTMLInputElement).value)} />
        </label>
      </div>
      <ErrorText message={error} />
      <div class="actions">
        <button type="submit" class="button primary" disabled={saving}>
          {saving ? '正在保存…' : '保存'}
        </button>
        <button type="button" class="button ghost" onClick={onCancel}>
          取消
        </button>
      </div>
    </form>
  );
}

function ProviderCard({ profile, onChange, onRemoved }: { profile: ProviderProfile; onChange: (p: ProviderProfile) => void; onRemoved: () => void }) {
  const [editing, setEditing] = useState(false);
  const [result, setResult] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [offerSeats, setOfferSeats] = useState(false);

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    setResult(null);
    try {
      await work();
    } catch (caught) {
      setError((caught as Error).message);
    } finally {
      setBusy(false);
    }
  };

  return (
    <li class={`panel provider${profile.is_active ? ' active' : ''}`}>
      <header class="panel-head">
        <h3>{profile.display_name}</h3>
        <span class="tag">{TYPE_LABELS[profile.provider_type] ?? profile.provider_type}</span>
        {profile.is_active && <span class="tag tag-ok">默认</span>}
        {!profile.enabled && <span class="tag">已停用</span>}
      </header>
      {profile.description && <p class="muted small">{profile.description}</p>}
      <dl class="facts compact">
        <dt>默认模型</dt>
        <dd>{profile.default_model || '未选择'}</dd>
        {profile.provider_type !== 'mock' && (
          <>
            <dt>接口地址</dt>
            <dd>{profile.base_url || '未填写'}</dd>
            <dt>API Key</dt>
            <dd>{profile.requires_api_key || profile.supports_api_key ? KEY_SOURCE[profile.credential_source] ?? '未配置' : '不需要'}</dd>
          </>
        )}
        {profile.last_health_check && (
          <>
            <dt>上次检查</dt>
            <dd>
              {formatTime(profile.last_health_check)} {profile.last_error ? `· ${profile.last_error}` : '· 正常'}
            </dd>
          </>
        )}
      </dl>
      {editing ? (
        <ProviderForm
          profile={profile}
          onSaved={(saved) => {
            setEditing(false);
            onChange(saved);
          }}
          onCancel={() => setEditing(false)}
        />
      ) : (
        <div class="actions">
          {!profile.is_active && (
            <button
              type="button"
              class="button small"
              disabled={busy}
              onClick={() =>
                run(async () => {
                  onChange(await activateProvider(profile.id));
                  // The default answers runs without saved seats; the seats keep their own until changed.
                  if (profile.default_model) setOfferSeats(true);
                })
              }
            >
              设为默认
            </button>
          )}
          <button
            type="button"
            class="button small"
            disabled={busy}
            onClick={() =>
              run(async () => {
                const answer = await testProvider(profile.id);
                setResult(answer.error ? `${answer.status}：${answer.error}` : `连接正常 · ${answer.model ?? ''} ${answer.response ?? ''}`);
              })
            }
          >
            测试连接
          </button>
          <button
            type="button"
            class="button small"
            disabled={busy}
            onClick={() =>
              run(async () => {
                const answer = await fetchModels(profile.id);
                setResult(answer.error ? answer.error : `获取到 ${answer.models.length} 个模型：${answer.models.slice(0, 12).join('、')}`);
                onChange({ ...profile, available_models: answer.models, default_model: answer.default_model });
              })
            }
          >
            获取模型
          </button>
          {profile.provider_type !== 'mock' && (
            <button type="button" class="button small" onClick={() => setEditing(true)}>
              编辑
            </button>
          )}
          {profile.credential_source === 'system' && (
            <button type="button" class="button small ghost" disabled={busy} onClick={() => run(async () => onChange(await removeCredential(profile.id)))}>
              移除密钥
            </button>
          )}
          {confirmDelete ? (
            <>
              <button type="button" class="button small danger" disabled={busy} onClick={() => run(async () => { await deleteProvider(profile.id); onRemoved(); })}>
                确认删除
              </button>
              <button type="button" class="button small" onClick={() => setConfirmDelete(false)}>
                保留
              </button>
            </>
          ) : (
            !BUILTIN_PROVIDER_IDS.includes(profile.id) && (
              <button type="button" class="button small ghost danger" onClick={() => setConfirmDelete(true)}>
                删除
              </button>
            )
          )}
        </div>
      )}
      {offerSeats && (
        <div class="notice small" role="note">
          <p>
            席位设置里的分配不会随默认连接改变。要让四个席位和总结席都使用 {profile.display_name}（{profile.default_model}）吗？
          </p>
          <div class="actions">
            <button
              type="button"
              class="button small primary"
              disabled={busy}
              onClick={() =>
                run(async () => {
                  const config = await getAssignments();
                  const assign = <T extends { provider_id: string; model: string }>(seat: T): T => ({
                    ...seat,
                    provider_id: profile.id,
                    model: profile.default_model,
                  });
                  await saveAssignments({ ...config, seats: config.seats.map(assign), finalizer: assign(config.finalizer) });
                  setOfferSeats(false);
                  setResult(`四个席位和总结席已改用 ${profile.display_name}。`);
                })
              }
            >
              全部席位改用它
            </button>
            <button type="button" class="button small ghost" onClick={() => setOfferSeats(false)}>
              保持现有分配
            </button>
          </div>
        </div>
      )}
      {result && <p class="small">{result}</p>}
      <ErrorText message={error} />
    </li>
  );
}

export default function Providers() {
  const [providers, setProviders] = useState<ProviderProfile[] | null>(null);
  const [unavailable, setUnavailable] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const [detection, setDetection] = useState<CcSwitchDetection | null>(null);
  const [detectError, setDetectError] = useState<string | null>(null);

  const load = () => {
    setError(null);
    listProviders().then(setProviders, (e: unknown) => {
      if (e instanceof ApiError && e.missing) setUnavailable(true);
      else setError((e as Error).message);
    });
  };
  useEffect(load, []);

  if (unavailable) return <NotAvailable what="模型连接设置" />;
  if (error) return <Failure message={error} onRetry={load} />;
  if (!providers) return <Loading />;

  const replace = (next: ProviderProfile) =>
    setProviders((list) =>
      (list ?? []).map((p) => (p.id === next.id ? next : next.is_active && p.is_active ? { ...p, is_active: false } : p)),
    );

  return (
    <div class="narrow settings">
      <div class="actions">
        <button type="button" class="button primary" onClick={() => setAdding(true)} disabled={adding}>
          添加模型服务
        </button>
        <button
          type="button"
          class="button"
          onClick={() => {
            setDetectError(null);
            detectCcSwitch().then(
              (answer) => {
                setDetection(answer);
                load();
              },
              (e: Error) => setDetectError(e.message),
            );
          }}
        >
          检测 CC Switch
        </button>
      </div>
      {detection && (
        <p class={detection.available ? 'ok-text' : 'muted'}>
          {detection.available
            ? `已检测到 CC Switch（${detection.base_url}），可用模型 ${detection.models.length} 个。`
            : `没有检测到可用的 CC Switch：${detection.error ?? detection.status}`}
        </p>
      )}
      <ErrorText message={detectError} />
      {adding && (
        <section class="panel">
          <h2>添加模型服务</h2>
          <ProviderForm
            onSaved={(saved) => {
              setAdding(false);
              setProviders([...(providers ?? []), saved]);
            }}
            onCancel={() => setAdding(false)}
          />
        </section>
      )}
      <ul class="provider-list">
        {providers.map((profile) => (
          <ProviderCard
            key={profile.id}
            profile={profile}
            onChange={(next) => (next.is_active ? load() : replace(next))}
            onRemoved={() => setProviders(providers.filter((p) => p.id !== profile.id))}
          />
        ))}
      </ul>
    </div>
  );
}
