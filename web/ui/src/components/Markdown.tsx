import { useLayoutEffect, useMemo, useRef } from 'preact/hooks';
import { renderMarkdown } from '../lib/markdown';
import { copyText } from '../lib/clipboard';

// Each code block gets one frame and a copy button; the button is added to
// the sanitised markup after it is in the page, so no markup of the model's
// can become a control.
function addCopyButtons(root: HTMLElement) {
  for (const pre of Array.from(root.querySelectorAll('pre'))) {
    if (pre.parentElement?.classList.contains('code-block')) continue;
    const frame = document.createElement('div');
    frame.className = 'code-block';
    pre.replaceWith(frame);
    frame.appendChild(pre);
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'button small ghost code-copy';
    button.textContent = '复制代码';
    button.addEventListener('click', () => {
      copyText(pre.textContent ?? '').then((ok) => {
        button.textContent = ok ? '已复制' : '复制失败';
        window.setTimeout(() => (button.textContent = '复制代码'), 1500);
      });
    });
    frame.appendChild(button);
  }
}

/** Sanitised Markdown; the only place model text becomes markup. */
export function Markdown({ text, class: className }: { text: string; class?: string }) {
  const root = useRef<HTMLDivElement>(null);
  const html = useMemo(() => renderMarkdown(text), [text]);
  useLayoutEffect(() => {
    if (root.current) addCopyButtons(root.current);
  }, [html]);
  return <div ref={root} class={`markdown ${className ?? ''}`} dangerouslySetInnerHTML={{ __html: html }} />;
}
