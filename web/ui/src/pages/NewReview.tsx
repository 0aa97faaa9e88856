import { useLocation } from 'preact-iso';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { analyzeReadiness, type DecisionReadiness } from '../api/decisions';
import { ApiError } from '../api/http';
import { listProjects, listSources, SOURCE_KIND_LABELS, type Project, type ProjectSource } from '../api/projects';
import { actorIdValid } from '../api/highRisk';
import { createRun, type Mode } from '../api/runs';
import { listOutputContracts, listTemplates, type DeliberationTemplate, type OutputContract } from '../api/templates';
import type { MemoryPreview } from '../api/memory';
import { getPreferences, savePreferences, type Preferences } from '../api/preferences';
import { ErrorText } from '../components/States';
import { MODE_LABELS } from '../lib/format';
import { MemoryPicker } from './MemoryPicker';
import { WhoAnswers, type AnswerChoice } from './newReview/WhoAnswers';

const MODE_HINTS: Record<Mode, string> = {
  quick: '上下文更短，适合简单问题',
  standard: '四席完整发言，适合大多数问题',
  rigorous: '更长的上下文和更高的推理档位',
};

const CHECK_LABELS: Record<string, string> = {
  goal_defined: '目标',
  constraints_defined: '约束',
  options_defined: '备选方案',
  success_criteria_defined: '成功标准',
  critical_facts_available: '关键事实',
};

const CHECK_MARKS: Record<string, string> = { pass: '✓', warning: '!', fail: '✕' };

type Catalog<T> = { state: 'loading' } | { state: 'ready'; items: T[] } | { state: 'unavailable' };

function useCatalog<T>(load: () => Promise<T[]>): Catalog<T> {
  const [catalog, setCatalog] = useState<Catalog<T>>({ state: 'loading' });
  useEffect(() => {
    load().then(
      (items) => setCatalog({ state: 'ready', items }),
      () => setCatalog({ state: 'unavailable' }),
    );
  }, []);
  return catalog;
}

const MAX_RUN_SOURCES = 20;

interface SourceChoice {
  projectId: string;
  sourceIds: string[];
}

// Picking a material space and its sources for a run: offered only while the
// back end takes them (the legacy switch is on) and some space exists.
function SourcePicker({ onChange }: { onChange: (choice: SourceChoice | null) => void }) {
  const [projects, setProjects] = useState<Project[]>([]);
  const [projectId, setProjectId] = useState('');
  const [sources, setSources] = useState<ProjectSource[] | null>(null);
  const [chosen, setChosen] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    const controller = new AbortController();
    listProjects(controller.signal).then(
      (listing) => setProjects(listing.writable ? listing.items : []),
      () => setProjects([]),
    );
    return () => controller.abort();
  }, []);

  useEffect(() => {
    setSources(null);
    setError(null);
    if (!projectId) {
      setChosen([]);
      onChange(null);
      return;
    }
    const controller = new AbortController();
    listSources(projectId, controller.signal).then(
      (listing) => {
        const ids = listing.items.map((source) => source.id).slice(0, MAX_RUN_SOURCES);
        setSources(listing.items);
        setChosen(ids);
        onChange({ projectId, sourceIds: ids });
      },
      (caught: unknown) => {
        if ((caught as Error).name !== 'AbortError') setError(caught instanceof Error ? caught.message : String(caught));
      },
    );
    return () => controller.abort();
  }, [projectId]);

  if (projects.length === 0) return null;
  const toggle = (id: string, on: boolean) => {
    const next = on ? [...chosen, id] : chosen.filter((other) => other !== id);
    setChosen(next);
    onChange({ projectId, sourceIds: next });
  };
  return (
    <fieldset class="field source-picker">
      <legend class="field-label">资料空间</legend>
      <select aria-label="资料空间" value={projectId} onChange={(e) => setProjectId((e.target as HTMLSelectElement).value)}>
        <option value="">不使用资料空间</option>
        {projects.map((project) => (
          <option key={project.id} value={project.id}>
            {project.name}（{project.source_count} 份资料）
          </option>
        ))}
      </select>
      {projectId && !sources && !error && <span class="muted small">正在载入资料…</span>}
      <ErrorText message={error} />
      {sources && sources.length === 0 && <span class="muted small">这个资料空间还没有资料，审议只会带上它的固定说明和历史结论。</span>}
      {sources &&
        sources.map((source) => (
          <label key={source.id}>
            <input
              type="checkbox"
              checked={chosen.includes(source.id)}
              disabled={!chosen.includes(source.id) && chosen.length >= MAX_RUN_SOURCES}
              onChange={(e) => toggle(source.id, (e.target as HTMLInputElement).checked)}
            />
            <span>
              <span class="tag">{SOURCE_KIND_LABELS[source.kind] ?? source.kind}</span> {source.title}
            </span>
          </label>
        ))}
      {sources && sources.length > 0 && (
        <span class="field-hint">所选资料会在审议开始时冻结为快照，最多 {MAX_RUN_SOURCES} 份。</span>
      )}
    </fieldset>
  );
}

function ReadinessPreview({
  question,
  highRisk,
  onReadiness,
  onEnableHighRisk,
}: {
  question: string;
  highRisk: boolean;
  onReadiness: (readiness: DecisionReadiness | null) => void;
  onEnableHighRisk: () => void;
}) {
  const [readiness, setReadinessState] = useState<DecisionReadiness | null>(null);
  const setReadiness = (value: DecisionReadiness | null) => {
    setReadinessState(value);
    onReadiness(value);
  };
  const [unavailable, setUnavailable] = useState(false);
  useEffect(() => {
    if (question.trim().length < 3 || unavailable) {
      setReadiness(null);
      return;
    }
    const controller = new AbortController();
    const timer = window.setTimeout(() => {
      analyzeReadiness(question.trim(), highRisk, controller.signal).then(setReadiness, (error: unknown) => {
        if (error instanceof ApiError && error.missing) setUnavailable(true);
      });
    }, 500);
    return () => {
      window.clearTimeout(timer);
      controller.abort();
    };
  }, [question, highRisk, unavailable]);

  if (unavailable) return <p class="muted small">准备度检查在当前版本的本机服务中暂不可用。</p>;
  if (!readiness) return null;
  return (
    <section class="readiness" aria-label="准备度检查">
      <h3>
        准备度检查 <span class={`tag ${readiness.ready ? 'tag-ok' : 'tag-warn'}`}>{readiness.ready ? '可以开始' : '信息不足'}</span>
      </h3>
      {!highRisk && readiness.task_labels.includes('high_risk') && (
        <div class="notice notice-warn" role="note">
          <p>这个问题涉及医疗、法律、投资等高风险领域，只能在高风险决策支持下审议：结论需要复核人核实证据并批准。</p>
          <button type="button" class="button small" onClick={onEnableHighRisk}>
            启用高风险决策支持
          </button>
        </div>
      )}
      <ul class="checks">
        {readiness.checks.map((check) => (
          <li key={check.id} class={`check check-${check.status}`}>
            <span class="check-mark" aria-hidden="true">
              {CHECK_MARKS[check.status] ?? '·'}
            </span>
            <strong>{CHECK_LABELS[check.id] ?? check.id}</strong> {check.message}
          </li>
        ))}
      </ul>
      {readiness.clarification_questions.length > 0 && (
        <div class="clarify">
          <p class="small muted">补充这些信息会让讨论更扎实：</p>
          <ul>
            {readiness.clarification_questions.map((text) => (
              <li key={text}>{text}</li>
            ))}
          </ul>
        </div>
      )}
    </section>
  );
}

export default function NewReview() {
  const { route } = useLocation();
  const templates = useCatalog<DeliberationTemplate>(listTemplates);
  const contracts = useCatalog<OutputContract>(listOutputContracts);
  const [question, setQuestion] = useState('');
  const [mode, setMode] = useState<Mode>('standard');
  const [templateId, setTemplateId] = useState('open_discussion');
  const [contractId, setContractId] = useState('general_decision');
  const [autoSummarize, setAutoSummarize] = useState(false);
  // The live switch is a preference of the back end's, shown here too.
  const [preferences, setPreferences] = useState<Preferences | null>(null);
  const [preferenceError, setPreferenceError] = useState<string | null>(null);
  useEffect(() => {
    getPreferences()
      .then(setPreferences)
      .catch(() => setPreferences(null)); // without them the switch is not offered
  }, []);
  const setLive = async (on: boolean) => {
    if (!preferences) return;
    setPreferenceError(null);
    try {
      setPreferences(await savePreferences({ ...preferences, live_seat_output: on }));
    } catch (e) {
      setPreferenceError(e instanceof Error ? e.message : String(e));
    }
  };
  const [highRisk, setHighRisk] = useState(false);
  const [actor, setActor] = useState('');
  const [override, setOverride] = useState(false);
  const [readiness, setReadiness] = useState<DecisionReadiness | null>(null);
  const [overrideReason, setOverrideReason] = useState('');
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [sourceChoice, setSourceChoice] = useState<SourceChoice | null>(null);
  const [memoryIds, setMemoryIds] = useState<string[]>([]);
  const [memoryPreview, setMemoryPreview] = useState<MemoryPreview | null>(null);
  const [memoryRefresh, setMemoryRefresh] = useState(0);
  // A selection the back end would refuse: some memory is no longer usable, or
  // the preview has not caught up with the selection yet.
  const memoryBlocked =
    memoryIds.length > 0 &&
    (!memoryPreview ||
      memoryPreview.excluded_memory_ids.length > 0 ||
      memoryPreview.selected_memory_ids.join('\n') !== memoryIds.join('\n'));
  const [answers, setAnswers] = useState<AnswerChoice>({ kind: 'saved' });

  const template = templates.state === 'ready' ? templates.items.find((t) => t.id === templateId) : undefined;
  const contract = contracts.state === 'ready' ? contracts.items.find((c) => c.id === contractId) : undefined;
  const placeholder = template?.prompt_hint ?? '写下需要四席共同审议的问题';
  const needsHighRisk = Boolean(template?.requires_high_risk || contract?.requires_high_risk);

  const chooseTemplate = (id: string) => {
    setTemplateId(id);
    const chosen = templates.state === 'ready' ? templates.items.find((t) => t.id === id) : undefined;
    if (chosen?.requires_high_risk) {
      setContractId(chosen.default_output_contract);
      setHighRisk(true);
      setAutoSummarize(false);
    }
  };

  const actorValid = actorIdValid(actor);

  const canSubmit = useMemo(
    () =>
      question.trim().length >= 3 &&
      !submitting &&
      !memoryBlocked &&
      (!highRisk || actorValid) &&
      (!override || !readiness || readiness.ready || overrideReason.trim().length >= 3),
    [question, submitting, memoryBlocked, highRisk, actorValid, override, overrideReason, readiness],
  );

  const submit = async (event: Event) => {
    event.preventDefault();
    if (!canSubmit) return;
    setSubmitting(true);
    setError(null);
    try {
      const run = await createRun(
        {
          question: question.trim(),
          mode,
          ...(answers.kind === 'saved'
            ? { use_saved_assignments: true }
            : { use_saved_assignments: false, provider_id: answers.providerId, model: answers.model }),
          auto_summarize: highRisk ? false : autoSummarize,
          high_risk: highRisk,
          ...(templates.state === 'ready' ? { template_id: templateId } : {}),
          ...(contracts.state === 'ready' ? { output_contract: contractId } : {}),
          ...(override && readiness && !readiness.ready ? { readiness_override: true, readiness_override_reason: overrideReason.trim() } : {}),
          ...(sourceChoice ? { project_id: sourceChoice.projectId, source_ids: sourceChoice.sourceIds } : {}),
          ...(memoryIds.length > 0 ? { selected_memory_ids: memoryIds } : {}),
        },
        highRisk ? actor.trim() : undefined,
      );
      route(`/runs/${encodeURIComponent(run.id)}`);
    } catch (caught) {
      setError(caught instanceof Error ? caught.message : String(caught));
      // A memory may have changed meanwhile: read the selection's state again.
      if (memoryIds.length > 0) setMemoryRefresh((n) => n + 1);
      setSubmitting(false);
    }
  };

  return (
    <form class="new-review narrow" onSubmit={submit}>
      <p class="lead">提出一个难题，四位席位会轮流分析、质疑、构建方案并观察分歧；你可以随时插话，最后得到一份可以辩护的结论。</p>

      <label class="field">
        <span class="field-label">你的问题</span>
        <textarea
          name="question"
          rows={6}
          maxLength={12000}
          placeholder={placeholder}
          value={question}
          onInput={(e) => setQuestion((e.target as HTMLTextAreaElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && (e.metaKey || e.ctrlKey)) void submit(e);
          }}
          required
        />
        <span class="field-hint">至少 3 个字。写清目标、约束和备选方案，讨论会更有针对性。Ctrl+Enter 提交。</span>
      </label>

      <fieldset class="field">
        <legend class="field-label">审议深度</legend>
        <div class="segmented" role="radiogroup">
          {(Object.keys(MODE_LABELS) as Mode[]).map((value) => (
            <label key={value} class={mode === value ? 'segment active' : 'segment'}>
              <input type="radio" name="mode" value={value} checked={mode === value} onChange={() => setMode(value)} />
              <span>{MODE_LABELS[value]}</span>
              <small>{MODE_HINTS[value]}</small>
            </label>
          ))}
        </div>
      </fieldset>

      <div class="field-row">
        <label class="field">
          <span class="field-label">审议模板</span>
          {templates.state === 'ready' ? (
            <select value={templateId} onChange={(e) => chooseTemplate((e.target as HTMLSelectElement).value)}>
              {templates.items.map((t) => (
                <option key={t.id} value={t.id}>
                  {t.name}
                </option>
              ))}
            </select>
          ) : (
            <span class="muted small">{templates.state === 'loading' ? '正在载入…' : '模板在当前版本中暂不可用，将使用开放讨论。'}</span>
          )}
          {template && <span class="field-hint">{template.description}</span>}
        </label>
        <label class="field">
          <span class="field-label">输出契约</span>
          {contracts.state === 'ready' ? (
            <select
              value={contractId}
              disabled={Boolean(template?.requires_high_risk)}
              onChange={(e) => setContractId((e.target as HTMLSelectElement).value)}
            >
              {contracts.items.map((c) => (
                <option key={c.id} value={c.id}>
                  {c.name}
                </option>
              ))}
            </select>
          ) : (
            <span class="muted small">{contracts.state === 'loading' ? '正在载入…' : '输出契约在当前版本中暂不可用，将使用通用决策。'}</span>
          )}
          {contract && <span class="field-hint">{contract.description}</span>}
        </label>
      </div>
      {contract && contract.input_checks.length > 0 && (
        <div class="input-checks">
          <p class="small muted">这类问题最好说明：</p>
          <ul>
            {contract.input_checks.map((item) => (
              <li key={item}>{item}</li>
            ))}
          </ul>
        </div>
      )}

      <MemoryPicker selected={memoryIds} onChange={setMemoryIds} onPreview={setMemoryPreview} refresh={memoryRefresh} />

      <div class="switches">
        {preferences && (
          <label class="switch">
            <input
              type="checkbox"
              checked={preferences.live_seat_output}
              onChange={(e) => setLive((e.target as HTMLInputElement).checked)}
            />
            <span>
              实时显示席位发言
              <small>支持流式输出的模型会边写边显示，所有审议通用</small>
            </span>
          </label>
        )}
        <ErrorText message={preferenceError} />
        <label class="switch">
          <input
            type="checkbox"
            checked={autoSummarize && !highRisk}
            disabled={highRisk}
            onChange={(e) => setAutoSummarize((e.target as HTMLInputElement).checked)}
          />
          <span>
            讨论结束后自动生成最终答案
            <small>{highRisk ? '高风险模式不能自动总结' : '关闭时，四席发言后会等你补充或确认'}</small>
          </span>
        </label>
        <label class="switch">
          <input
            type="checkbox"
            checked={highRisk}
            disabled={Boolean(template?.requires_high_risk)}
            onChange={(e) => setHighRisk((e.target as HTMLInputElement).checked)}
          />
          <span>
            高风险决策支持
            <small>医疗、法律、投资问题需要事实、证据、专业复核和人工批准{needsHighRisk ? '；当前模板必须启用' : ''}</small>
          </span>
        </label>
        {highRisk && (
          <label class="field indent">
            <span class="field-label">操作人</span>
            <input
              type="text"
              name="actor"
              maxLength={128}
              value={actor}
              placeholder="例如 zhang.wei 或工号 A1024"
              onInput={(e) => setActor((e.target as HTMLInputElement).value)}
              required
            />
            <span class="field-hint">
              {actor.trim() && !actorValid ? '操作人只能使用英文字母、数字和常见符号（它通过请求头发送）。' : '会写入高风险审计记录。'}
            </span>
          </label>
        )}
      </div>

      <SourcePicker onChange={setSourceChoice} />

      <ReadinessPreview
        question={question}
        highRisk={highRisk}
        onReadiness={setReadiness}
        onEnableHighRisk={() => {
          setHighRisk(true);
          setAutoSummarize(false);
        }}
      />
      <WhoAnswers choice={answers} onChoice={setAnswers} />

      {readiness && !readiness.ready && (
      <label class="switch">
        <input type="checkbox" checked={override} onChange={(e) => setOverride((e.target as HTMLInputElement).checked)} />
        <span>
          信息不全也继续
          <small>记录你继续的理由，方便日后回看</small>
        </span>
      </label>
      )}
      {override && readiness && !readiness.ready && (
        <label class="field indent">
          <span class="field-label">继续的理由</span>
          <input
            type="text"
            maxLength={1000}
            value={overrideReason}
            onInput={(e) => setOverrideReason((e.target as HTMLInputElement).value)}
          />
        </label>
      )}

      <ErrorText message={error} />
      <div class="form-actions">
        <button type="submit" class="button primary" disabled={!canSubmit}>
          {submitting ? '正在建立…' : '开始审议'}
        </button>
      </div>
    </form>
  );
}
