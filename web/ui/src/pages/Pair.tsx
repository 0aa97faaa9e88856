import { useLocation } from 'preact-iso';
import { useEffect, useState } from 'preact/hooks';
import { pair, sessionPaired } from '../api/session';
import { Loading } from '../components/States';

/**
 * The launcher's link lands here with a one-time code in the fragment (which
 * the browser never sends to a server). The code is exchanged for the session
 * cookie and then removed from the address bar and history.
 */
export default function Pair({ onPaired }: { onPaired: () => void }) {
  const { route } = useLocation();
  const [message, setMessage] = useState<string | null>(null);

  useEffect(() => {
    const code = new URLSearchParams(location.hash.slice(1)).get('code') ?? '';
    history.replaceState(null, '', '/pair');
    (async () => {
      if (code) {
        const result = await pair(code);
        if (result.paired) {
          onPaired();
          route('/', true);
          return;
        }
        // A used code is fine when this browser is already paired.
        if (await sessionPaired().catch(() => false)) {
          onPaired();
          route('/', true);
          return;
        }
        setMessage(result.message ?? '配对失败。');
        return;
      }
      if (await sessionPaired().catch(() => false)) {
        onPaired();
        route('/', true);
        return;
      }
      setMessage('链接里没有配对码。');
    })();
  }, []);

  if (!message) return <Loading label="正在连接本机服务…" />;
  return (
    <div class="state state-failure" role="alert">
      <h2>没能连接到本机服务</h2>
      <p>{message}</p>
      <p class="muted">在终端重新运行 <code>./veltrin run</code>，打开它显示的新链接。</p>
    </div>
  );
}
