import { useEffect, useState } from 'preact/hooks';
import { getAssignments, listProviders, type AgentAssignmentsConfig, type ProviderProfile } from '../../api/providers';
import { SEATS } from '../../lib/seats';

/** Which models answer this run: the saved seat assignments, or one provider for every seat. */
export type AnswerChoice = { kind: 'saved' } | { kind: 'provider'; providerId: string; model: string };

const MOCK = 'mock';

function providerName(providers: ProviderProfile[], id: string): string {
  return providers.find((p) => p.id === id)?.display_name ?? '未知连接';
}

/**
 * Shows the seat → provider/model mapping this run will use and lets the user
 * pick one provider for this run. When every seat is the offline demo while a
 * real provider is active, that provider is proposed, and the page says so.
 */
export function WhoAnswers({ choice, onChoice }: { choice: AnswerChoice; onChoice: (choice: AnswerChoice) => void }) {
  const [providers, setProviders] = useState<ProviderProfile[] | null>(null);
  const [saved, setSaved] = useState<AgentAssignmentsConfig | null>(null);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    let live = true;
    Promise.all([listProviders(), getAssignments()]).then(
      ([list, config]) => {
        if (!live) return;
        setProviders(list);
        setSaved(config);
        const active = list.find((p) => p.is_active && p.id !== MOCK && p.enabled && p.default_model);
        const allMock = config.seats.every((seat) => seat.provider_id === MOCK);
        if (allMock && active) onChoice({ kind: 'provider', providerId: active.id, model: active.default_model });
      },
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, []);

  if (failed) return <p class="muted small">无法读取模型连接，本次将使用席位设置中的分配。</p>;
  if (!providers || !saved) return null;

  const usable = providers.filter((p) => p.enabled && p.default_model);
  const rows =
    choice.kind === 'saved'
      ? saved.seats.map((seat) => ({ role: seat.role, provider: seat.provider_id, model: seat.model }))
      : SEATS.map((seat) => ({ role: seat.id, provider: choice.providerId, model: choice.model }));
  const allMock = rows.every((row) => row.provider === MOCK);
  const value = choice.kind === 'saved' ? 'saved' : choice.providerId;

  return (
    <section class="who-answers" aria-label="这次由谁回答">
      <label class="field">
        <span class="field-label">这次由谁回答</span>
        <select
          value={value}
          onChange={(e) => {
            const id = (e.target as HTMLSelectElement).value;
            const provider = usable.find((p) => p.id === id);
            onChoice(provider ? { kind: 'provider', providerId: provider.id, model: provider.default_model } : { kind: 'saved' });
          }}
        >
          <option value="saved">席位设置中的分配</option>
          {usable.map((p) => (
            <option key={p.id} value={p.id}>
              四席都用 {p.display_name}（{p.default_model}）{p.is_active ? ' · 当前默认' : ''}
            </option>
          ))}
        </select>
      </label>
      <ul class="seat-mapping">
        {rows.map((row) => (
          <li key={row.role}>
            <strong>{SEATS.find((seat) => seat.id === row.role)?.name ?? '席位'}</strong>
            <span class="muted small">
              {providerName(providers, row.provider)} / {row.model || '默认模型'}
            </span>
          </li>
        ))}
      </ul>
      {allMock && (
        <p class="notice notice-warn small" role="note">
          四个席位都使用本地演示（离线示例），回答不是由真实模型生成的。可以在<a href="/settings/providers">模型连接</a>
          中添加并设为默认，或在<a href="/settings/agents">席位设置</a>中为各席位分配模型。
        </p>
      )}
    </section>
  );
}
