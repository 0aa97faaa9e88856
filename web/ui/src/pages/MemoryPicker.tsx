import { useEffect, useState } from 'preact/hooks';
import { ApiError } from '../api/http';
import { listMemories, MAX_SELECTED_MEMORIES, previewMemories, type MemoryPreview, type MemoryView } from '../api/memory';
import { ErrorText } from '../components/States';
import { MEMORY_TYPE_LABELS } from '../lib/format';

/**
 * Chooses approved memories for a new run and previews, live, the exact text
 * the seats will be given. `refresh` changes when the list should be read again
 * (after the back end refused a selection).
 */
export function MemoryPicker({
  selected,
  onChange,
  onPreview,
  refresh,
}: {
  selected: string[];
  onChange: (ids: string[]) => void;
  onPreview: (preview: MemoryPreview | null) => void;
  refresh: number;
}) {
  const [memories, setMemories] = useState<MemoryView[] | null>(null);
  const [unavailable, setUnavailable] = useState(false);
  const [open, setOpen] = useState(false);
  const [preview, setPreviewState] = useState<MemoryPreview | null>(null);
  const [error, setError] = useState<string | null>(null);
  const setPreview = (value: MemoryPreview | null) => {
    setPreviewState(value);
    onPreview(value);
  };

  useEffect(() => {
    const controller = new AbortController();
    listMemories(controller.signal).then(
      (items) => setMemories(items.filter((view) => view.active || selected.includes(view.memory.id))),
      (caught: Error) => {
        if (caught.name === 'AbortError') return;
        if (caught instanceof ApiError && caught.missing) setUnavailable(true);
        else setError(caught.message);
      },
    );
    return () => controller.abort();
  }, [refresh]);

  useEffect(() => {
    if (selected.length === 0) {
      setPreview(null);
      return;
    }
    const controller = new AbortController();
    const timer = window.setTimeout(() => {
      setError(null);
      previewMemories(selected, controller.signal).then(setPreview, (caught: Error) => {
        if (caught.name !== 'AbortError') setError(caught.message);
      });
    }, 200);
    return () => {
      window.clearTimeout(timer);
      controller.abort();
    };
  }, [selected.join('\n'), refresh]);

  if (unavailable || (memories !== null && memories.length === 0 && selected.length === 0)) return null;

  const toggle = (id: string, on: boolean) => {
    onChange(on ? [...selected, id] : selected.filter((other) => other !== id));
  };
  const full = selected.length >= MAX_SELECTED_MEMORIES;
  const excluded = preview?.excluded_memory_ids ?? [];

  return (
    <fieldset class="field memory-picker">
      <legend class="field-label">
        <button type="button" class="link-button" aria-expanded={open} onClick={() => setOpen(!open)}>
          带入长期记忆{selected.length > 0 ? `（已选 ${selected.length} 条）` : ''}
        </button>
      </legend>
      {open && (
        <>
          {memories === null ? (
            <p class="muted small">正在载入…</p>
          ) : (
            <ul class="memory-choices">
              {memories.map((view) => (
                <li key={view.memory.id}>
                  <label>
                    <input
                      type="checkbox"
                      value={view.memory.id}
                      checked={selected.includes(view.memory.id)}
                      disabled={full && !selected.includes(view.memory.id)}
                      onChange={(e) => toggle(view.memory.id, (e.target as HTMLInputElement).checked)}
                    />
                    <span class="tag">{MEMORY_TYPE_LABELS[view.memory.type] ?? '记忆'}</span> {view.memory.content}
                  </label>
                </li>
              ))}
            </ul>
          )}
          <span class="field-hint">
            最多选择 {MAX_SELECTED_MEMORIES} 条。只有你选择的记忆会被带入，开始后固定在这次审议中。
          </span>
        </>
      )}
      {excluded.length > 0 && (
        <p class="error-text" role="alert">
          {excluded.length} 条所选记忆已停用、删除、过期或不存在，请取消选择后再开始。
          <button type="button" class="button small" onClick={() => onChange(selected.filter((id) => !excluded.includes(id)))}>
            取消选择它们
          </button>
        </p>
      )}
      {preview && preview.rendered_context && (
        <div class="memory-preview">
          <p class="small muted">席位将看到的文字：</p>
          <pre class="memory-context" data-testid="memory-preview-context">
            {preview.rendered_context}
          </pre>
        </div>
      )}
      <ErrorText message={error} />
    </fieldset>
  );
}
