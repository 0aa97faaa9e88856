import { renderMarkdown } from '../lib/markdown';

/** Sanitised Markdown; the only place model text becomes markup. */
export function Markdown({ text, class: className }: { text: string; class?: string }) {
  return <div class={`markdown ${className ?? ''}`} dangerouslySetInnerHTML={{ __html: renderMarkdown(text) }} />;
}
