import { LocationProvider, Route, Router, useLocation } from 'preact-iso';
import { useCallback, useEffect, useState } from 'preact/hooks';
import { health, sessionPaired, type WebHealth } from './api/session';
import { lazyPage } from './components/LazyPage';
import { Loading } from './components/States';
import { TopbarContext, type TopbarContent } from './components/Topbar';
import { DESTINATIONS, matchDestination } from './destinations';
import { inNativeShell } from './lib/native';
import NewReview from './pages/NewReview';

const History = lazyPage(() => import('./pages/History'));
const RunPage = lazyPage(() => import('./pages/Run'));
const Projects = lazyPage(() => import('./pages/Projects'));
const MemoryLibrary = lazyPage(() => import('./pages/Memory'));
const Evaluations = lazyPage(() => import('./pages/Evaluations'));
const Providers = lazyPage(() => import('./pages/settings/Providers'));
const Agents = lazyPage(() => import('./pages/settings/Agents'));
const Appearance = lazyPage(() => import('./pages/settings/Appearance'));
const Privacy = lazyPage(() => import('./pages/settings/Privacy'));
const Pair = lazyPage(() => import('./pages/Pair'));

function NotFound() {
  return (
    <div class="state state-empty">
      <h2>没有这个页面</h2>
      <p>
        <a href="/">回到新建审议</a>
      </p>
    </div>
  );
}

function Sidebar({ onNavigate }: { onNavigate: () => void }) {
  const { path } = useLocation();
  const current = matchDestination(path);
  const link = (destination: (typeof DESTINATIONS)[number]) => (
    <li key={destination.path}>
      <a
        href={destination.path}
        class={current === destination ? 'nav-link active' : 'nav-link'}
        aria-current={current === destination ? 'page' : undefined}
        onClick={onNavigate}
      >
        {destination.title}
      </a>
    </li>
  );
  return (
    <nav class="sidebar" aria-label="主导航">
      <div class="brand">
        <span class="brand-mark" aria-hidden="true">
          V
        </span>
        Veltrin
      </div>
      <ul class="nav-list">{DESTINATIONS.filter((d) => d.section === 'main').map(link)}</ul>
      <p class="nav-section">设置</p>
      <ul class="nav-list">{DESTINATIONS.filter((d) => d.section === 'settings').map(link)}</ul>
      <div class="sidebar-foot">
        <strong>Veltrin</strong>
        <span>本机工作台</span>
      </div>
    </nav>
  );
}

function Unpaired() {
  return (
    <div class="state state-empty">
      <h2>这个浏览器还没有连接到本机服务</h2>
      <p>
        在终端运行 <code>./veltrin run</code>，打开它显示的链接即可自动连接。链接只能用一次；如果已经用过，重新运行即可得到新的链接。
      </p>
    </div>
  );
}

function BackendDown({ health: state, onRetry }: { health: WebHealth | null; onRetry: () => void }) {
  return (
    <div class="banner banner-failure" role="alert">
      <span>{state === null ? '无法连接 Veltrin 网页服务。' : '本机后端服务没有响应，页面上的数据可能无法载入。'}</span>
      <button type="button" class="button small" onClick={onRetry}>
        重新检查
      </button>
    </div>
  );
}

function Shell() {
  const { path } = useLocation();
  const [menuOpen, setMenuOpen] = useState(false);
  const [topbar, setTopbar] = useState<TopbarContent>({});
  const [paired, setPaired] = useState<boolean | null>(null);
  const [serviceHealth, setServiceHealth] = useState<WebHealth | null | undefined>(undefined);

  const checkHealth = useCallback(() => {
    health().then(setServiceHealth);
  }, []);

  useEffect(() => {
    sessionPaired()
      .then(setPaired)
      .catch(() => setPaired(false));
    checkHealth();
    const lost = () => setPaired(false);
    window.addEventListener('veltrin:session-lost', lost);
    return () => window.removeEventListener('veltrin:session-lost', lost);
  }, []);

  useEffect(() => setMenuOpen(false), [path]);

  const destination = matchDestination(path);
  const title = topbar.title ?? destination?.title ?? 'Veltrin';
  useEffect(() => {
    document.title = `${title} · Veltrin`;
  }, [title]);

  const pairing = path === '/pair';
  const backendDown = serviceHealth === null || (serviceHealth !== undefined && serviceHealth.status !== 'ok');

  return (
    <div class={`app-shell${menuOpen ? ' menu-open' : ''}${inNativeShell() ? ' native' : ''}`}>
      <Sidebar onNavigate={() => setMenuOpen(false)} />
      {menuOpen && <div class="scrim" onClick={() => setMenuOpen(false)} aria-hidden="true" />}
      <div class="main-content">
        <header class="topbar">
          <button
            type="button"
            class="mobile-menu"
            aria-label="打开导航"
            aria-expanded={menuOpen}
            onClick={() => setMenuOpen(!menuOpen)}
          >
            <span aria-hidden="true">☰</span>
          </button>
          <h1 class="topbar-title">{title}</h1>
          {topbar.status && <div class="topbar-status">{topbar.status}</div>}
          {topbar.actions && <div class="topbar-actions">{topbar.actions}</div>}
        </header>
        {backendDown && !pairing && <BackendDown health={serviceHealth ?? null} onRetry={checkHealth} />}
        <main class="page-wrap" id="main">
          <TopbarContext.Provider value={setTopbar}>
            {pairing ? (
              <Pair onPaired={() => setPaired(true)} />
            ) : paired === null ? (
              <Loading />
            ) : !paired ? (
              <Unpaired />
            ) : (
              <Router>
                <Route path="/" component={NewReview} />
                <Route path="/runs" component={History} />
                <Route path="/runs/projects" component={Projects} />
                <Route path="/runs/memory" component={MemoryLibrary} />
                <Route path="/runs/:id/*" component={RunPage} />
                <Route path="/runs/:id" component={RunPage} />
                <Route path="/evaluations/*" component={Evaluations} />
                <Route path="/evaluations" component={Evaluations} />
                <Route path="/settings/providers/*" component={Providers} />
                <Route path="/settings/providers" component={Providers} />
                <Route path="/settings/agents/*" component={Agents} />
                <Route path="/settings/agents" component={Agents} />
                <Route path="/settings/appearance/*" component={Appearance} />
                <Route path="/settings/appearance" component={Appearance} />
                <Route path="/settings/privacy/*" component={Privacy} />
                <Route path="/settings/privacy" component={Privacy} />
                <Route default component={NotFound} />
              </Router>
            )}
          </TopbarContext.Provider>
        </main>
      </div>
    </div>
  );
}

export function App() {
  return (
    <LocationProvider>
      <Shell />
    </LocationProvider>
  );
}
