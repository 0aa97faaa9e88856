import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { loadChunk, type PageModule } from '../lib/lazy';
import { Loading } from './States';

/** A page kept in its own chunk, loaded the first time it is shown. */
export function lazyPage(loader: () => Promise<PageModule>): ComponentType<any> {
  const load = loadChunk(loader);
  let loaded: ComponentType<any> | undefined;
  return function LazyPage(props: Record<string, unknown>) {
    const [Page, setPage] = useState<ComponentType<any> | undefined>(() => loaded);
    const [failed, setFailed] = useState(false);
    useEffect(() => {
      if (loaded) return;
      let live = true;
      load().then(
        (module) => {
          loaded = module.default;
          if (live) setPage(() => module.default);
        },
        () => live && setFailed(true),
      );
      return () => {
        live = false;
      };
    }, []);
    if (failed) {
      return (
        <div class="state state-failure" role="alert">
          <p>页面资源已经更新，这一页没能载入。</p>
          <button type="button" class="button" onClick={() => location.reload()}>
            重新载入
          </button>
        </div>
      );
    }
    if (!Page) return <Loading />;
    return <Page {...props} />;
  };
}
