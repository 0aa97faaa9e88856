// The sources a run was given, as frozen when it started: later edits or
// deletions in the material space never change them.

import { SOURCE_KIND_LABELS, sourceOrigin, type RunSourceSnapshot } from '../../api/projects';

export function FrozenSources({ projectName, sources }: { projectName: string; sources: RunSourceSnapshot[] }) {
  return (
    <section class="panel frozen-sources" aria-label="资料快照">
      <h2>资料快照</h2>
      <p class="muted small">
        {projectName ? `来自资料空间「${projectName}」，` : ''}审议开始时冻结的 {sources.length} 份资料；之后的修改或删除不会影响本次审议。
      </p>
      <ul class="run-list">
        {sources.map((source, index) => (
          <li key={source.id || index} class="run-item source-item">
            <details class="source-body">
              <summary>
                <span class="tag">{SOURCE_KIND_LABELS[source.kind] ?? source.kind}</span>{' '}
                <strong>
                  [S{index + 1}] {source.title}
                </strong>
                <span class="muted small"> · {sourceOrigin(source)}</span>
              </summary>
              {source.sha256 && <p class="muted small">SHA-256：{source.sha256}</p>}
              <pre class="source-text">{source.content ?? source.excerpt ?? ''}</pre>
            </details>
          </li>
        ))}
      </ul>
    </section>
  );
}
