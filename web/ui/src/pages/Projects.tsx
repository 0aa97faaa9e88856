// 资料空间: projects of the retired workspace with their sources. With the
// legacy switch on, sources can be added (text, a web address, a file) and
// removed; with it off everything stays readable and nothing can be changed.

import { useEffect, useState } from 'preact/hooks';
import { ApiError } from '../api/http';
import {
  addTextSource,
  addUrlSource,
  createProject,
  deleteProject,
  deleteSource,
  formatBytes,
  listProjects,
  listSources,
  SOURCE_KIND_LABELS,
  sourceOrigin,
  uploadFileSource,
  type Project,
  type ProjectSource,
} from '../api/projects';
import { Empty, ErrorText, Failure, Loading, NotAvailable } from '../components/States';
import { useTopbar } from '../components/Topbar';
import { formatTime } from '../lib/format';

const MAX_UPLOAD_BYTES = 10485760;
const RETIRED_NOTICE = '资料空间写入已退出当前产品。历史资料仍可读取；如需临时迁移，请显式启用兼容开关。';

function errorText(caught: unknown): string {
  return caught instanceof Error ? caught.message : String(caught);
}

// A delete button that asks once more, then shows the back end's refusal
// where it was asked.
function ConfirmDelete({ label, note, button, onConfirm }: { label: string; note: string; button: string; onConfirm: () => Promise<void> }) {
  const [confirming, setConfirming] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (!confirming) {
    return (
      <button type="button" class="button ghost small" aria-label={label} onClick={() => setConfirming(true)}>
        {button}
      </button>
    );
  }
  return (
    <div class="confirm" role="alertdialog" aria-label={label}>
      <span>{note}</span>
      <button
        type="button"
        class="button danger small"
        onClick={() => {
          setError(null);
          onConfirm().catch((caught: unknown) => setError(errorText(caught)));
        }}
      >
        确认删除
      </button>
      <button type="button" class="button small" onClick={() => setConfirming(false)}>
        保留
      </button>
      <ErrorText message={error} />
    </div>
  );
}

function NewProject({ onCreated }: { onCreated: (project: Project) => void }) {
  const [name, setName] = useState('');
  const [description, setDescription] = useState('');
  const [instructions, setInstructions] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async (event: Event) => {
    event.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const project = await createProject({ name: name.trim(), description: description.trim(), instructions: instructions.trim() });
      setName('');
      setDescription('');
      setInstructions('');
      onCreated(project);
    } catch (caught) {
      setError(errorText(caught));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form class="panel project-form" onSubmit={submit}>
      <h3>新建资料空间</h3>
      <label class="field">
        <span class="field-label">名称</span>
        <input type="text" maxLength={80} value={name} required onInput={(e) => setName((e.target as HTMLInputElement).value)} />
      </label>
      <label class="field">
        <span class="field-label">说明</span>
        <input type="text" maxLength={500} value={description} onInput={(e) => setDescription((e.target as HTMLInputElement).value)} />
      </label>
      <label class="field">
        <span class="field-label">固定说明</span>
        <textarea rows={3} maxLength={4000} value={instructions} onInput={(e) => setInstructions((e.target as HTMLTextAreaElement).value)} />
        <span class="field-hint">每次在这个资料空间上开始审议时都会带给席位。</span>
      </label>
      <ErrorText message={error} />
      <button type="submit" class="button" disabled={busy || !name.trim()}>
        {busy ? '正在建立…' : '建立资料空间'}
      </button>
    </form>
  );
}

type AddKind = 'text' | 'url' | 'file';

function AddSource({ project, onAdded }: { project: Project; onAdded: (source: ProjectSource) => void }) {
  const [kind, setKind] = useState<AddKind>('text');
  const [title, setTitle] = useState('');
  const [content, setContent] = useState('');
  const [url, setUrl] = useState('');
  const [file, setFile] = useState<File | null>(null);
  const [progress, setProgress] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const busy = progress !== null;
  // The back end refuses a larger file with these words; saying so before the
  // upload spares sending it.
  const tooLarge = file !== null && file.size > MAX_UPLOAD_BYTES ? '单个文件不能超过 10 MB' : null;
  const ready =
    !busy &&
    (kind === 'text' ? title.trim().length > 0 && content.trim().length > 0 : kind === 'url' ? url.trim().length >= 8 : file !== null && !tooLarge);

  const submit = async (event: Event) => {
    event.preventDefault();
    if (!ready) return;
    setError(null);
    try {
      let source: ProjectSource;
      if (kind === 'text') {
        setProgress('正在保存…');
        source = await addTextSource(project.id, { title, content });
        setTitle('');
        setContent('');
      } else if (kind === 'url') {
        setProgress('正在抓取网页…');
        source = await addUrlSource(project.id, { url: url.trim(), title: title.trim() });
        setUrl('');
        setTitle('');
      } else {
        setProgress('正在上传 0%');
        source = await uploadFileSource(project.id, file as File, (share) => {
          setProgress(share >= 1 ? '正在提取文字…' : `正在上传 ${Math.round(share * 100)}%`);
        });
        setFile(null);
        (event.target as HTMLFormElement).reset();
      }
      onAdded(source);
    } catch (caught) {
      setError(errorText(caught));
    } finally {
      setProgress(null);
    }
  };

  return (
    <form class="panel add-source" onSubmit={submit} aria-label="添加资料">
      <h3>添加资料</h3>
      <div class="segmented" role="radiogroup" aria-label="资料类型">
        {(['text', 'url', 'file'] as AddKind[]).map((value) => (
          <label key={value} class={kind === value ? 'segment active' : 'segment'}>
            <input type="radio" name="source-kind" value={value} checked={kind === value} onChange={() => setKind(value)} />
            <span>{value === 'text' ? '粘贴文字' : value === 'url' ? '网页地址' : '上传文件'}</span>
          </label>
        ))}
      </div>
      {kind !== 'file' && (
        <label class="field">
          <span class="field-label">{kind === 'url' ? '标题（可留空，使用网页标题）' : '标题'}</span>
          <input type="text" maxLength={160} value={title} onInput={(e) => setTitle((e.target as HTMLInputElement).value)} />
        </label>
      )}
      {kind === 'text' && (
        <label class="field">
          <span class="field-label">资料内容</span>
          <textarea rows={6} maxLength={200000} value={content} onInput={(e) => setContent((e.target as HTMLTextAreaElement).value)} />
        </label>
      )}
      {kind === 'url' && (
        <label class="field">
          <span class="field-label">网页地址</span>
          <input type="url" maxLength={2048} placeholder="https://" value={url} onInput={(e) => setUrl((e.target as HTMLInputElement).value)} />
          <span class="field-hint">只导入公开互联网上的 HTML 或纯文本网页，正文不超过 2 MB。</span>
        </label>
      )}
      {kind === 'file' && (
        <label class="field">
          <span class="field-label">文件</span>
          <input
            type="file"
            accept=".txt,.md,.markdown,.csv,.json,.pdf,.docx"
            onChange={(e) => setFile((e.target as HTMLInputElement).files?.[0] ?? null)}
          />
          <span class="field-hint">支持 TXT、Markdown、CSV、JSON、PDF 和 DOCX，单个文件不超过 10 MB。</span>
        </label>
      )}
      {progress && (
        <p class="muted small" role="status" aria-live="polite">
          {progress}
        </p>
      )}
      <ErrorText message={error ?? (kind === 'file' ? tooLarge : null)} />
      <button type="submit" class="button primary" disabled={!ready}>
        添加资料
      </button>
    </form>
  );
}

function SourceItem({
  source,
  writable,
  onDeleted,
}: {
  source: ProjectSource;
  writable: boolean;
  onDeleted: () => void;
}) {
  return (
    <li class="run-item source-item">
      <details class="source-body">
        <summary>
          <span class="tag">{SOURCE_KIND_LABELS[source.kind] ?? source.kind}</span> <strong>{source.title || '（无标题）'}</strong>
          <span class="muted small">
            {' '}
            · {formatBytes(source.size_bytes)} · {formatTime(source.created_at)} · {sourceOrigin(source)}
          </span>
        </summary>
        <pre class="source-text">{source.content}</pre>
      </details>
      {writable && (
        <ConfirmDelete
          label={`删除资料：${source.title}`}
          note="已开始的审议保留各自的资料快照。"
          button="删除"
          onConfirm={async () => {
            await deleteSource(source.project_id, source.id);
            onDeleted();
          }}
        />
      )}
    </li>
  );
}

function ProjectDetail({
  project,
  writable,
  onChanged,
  onDeleted,
}: {
  project: Project;
  writable: boolean;
  onChanged: () => void;
  onDeleted: () => void;
}) {
  const [sources, setSources] = useState<ProjectSource[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [tick, setTick] = useState(0);
  useEffect(() => {
    const controller = new AbortController();
    setError(null);
    listSources(project.id, controller.signal).then(
      (listing) => setSources(listing.items),
      (caught: unknown) => {
        if ((caught as Error).name !== 'AbortError') setError(errorText(caught));
      },
    );
    return () => controller.abort();
  }, [project.id, tick]);

  const changed = () => {
    setTick((n) => n + 1);
    onChanged();
  };
  return (
    <section class="project-detail" aria-label={`资料空间：${project.name}`}>
      <div class="panel-head">
        <div>
          <h2>{project.name}</h2>
          {project.description && <p class="muted">{project.description}</p>}
          <p class="muted small">
            {project.source_count} 份资料 · {project.run_count} 次审议 · 建立于 {formatTime(project.created_at)}
          </p>
        </div>
        {writable && (
          <ConfirmDelete
            label={`删除资料空间：${project.name}`}
            note="资料会一并删除；已开始的审议保留各自的快照。"
            button="删除资料空间"
            onConfirm={async () => {
              await deleteProject(project.id);
              onDeleted();
            }}
          />
        )}
      </div>
      {project.instructions && <p class="notice">固定说明：{project.instructions}</p>}
      {writable && <AddSource project={project} onAdded={changed} />}
      {error && <Failure message={error} onRetry={() => setTick((n) => n + 1)} />}
      {!error && !sources && <Loading />}
      {sources && sources.length === 0 && <p class="muted">这个资料空间还没有资料。</p>}
      {sources && sources.length > 0 && (
        <ul class="run-list source-list" aria-label="资料列表">
          {sources.map((source) => (
            <SourceItem key={source.id} source={source} writable={writable} onDeleted={changed} />
          ))}
        </ul>
      )}
    </section>
  );
}

export default function Projects() {
  const [projects, setProjects] = useState<Project[] | null>(null);
  const [writable, setWritable] = useState(false);
  const [error, setError] = useState<ApiError | Error | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [tick, setTick] = useState(0);
  useTopbar({ title: '资料空间' }, []);

  useEffect(() => {
    const controller = new AbortController();
    listProjects(controller.signal).then(
      (listing) => {
        setProjects(listing.items);
        setWritable(listing.writable);
        setError(null);
        setSelected((current) => current ?? listing.items[0]?.id ?? null);
      },
      (caught: unknown) => {
        if ((caught as Error).name !== 'AbortError') setError(caught as Error);
      },
    );
    return () => controller.abort();
  }, [tick]);

  if (error instanceof ApiError && error.missing) return <NotAvailable what="资料空间" />;
  if (error) return <Failure message={error.message} onRetry={() => setTick((n) => n + 1)} />;
  if (!projects) return <Loading />;

  const project = projects.find((p) => p.id === selected) ?? null;
  return (
    <div class="projects">
      <p class="muted small">
        <a href="/runs">← 历史记录</a>
      </p>
      {!writable && (
        <p class="notice notice-warn" role="note">
          {RETIRED_NOTICE}
        </p>
      )}
      <div class="projects-grid">
        <aside class="project-column">
          {projects.length === 0 && !writable && <Empty title="没有历史资料空间" />}
          <ul class="run-list" aria-label="资料空间列表">
            {projects.map((p) => (
              <li key={p.id} class={p.id === selected ? 'run-item active' : 'run-item'}>
                <button type="button" class="run-link plain" aria-current={p.id === selected ? 'true' : undefined} onClick={() => setSelected(p.id)}>
                  <span class="run-question">{p.name}</span>
                  <span class="muted small">
                    {p.source_count} 份资料 · {p.run_count} 次审议
                  </span>
                </button>
              </li>
            ))}
          </ul>
          {writable && (
            <NewProject
              onCreated={(created) => {
                setSelected(created.id);
                setTick((n) => n + 1);
              }}
            />
          )}
        </aside>
        {project ? (
          <ProjectDetail
            key={project.id}
            project={project}
            writable={writable}
            onChanged={() => setTick((n) => n + 1)}
            onDeleted={() => {
              setSelected(null);
              setTick((n) => n + 1);
            }}
          />
        ) : (
          projects.length > 0 && <p class="muted">选择左侧的资料空间查看资料。</p>
        )}
      </div>
    </div>
  );
}
