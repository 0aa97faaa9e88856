// The seven destinations of the application, matched by path prefix the way
// the desktop shell matches them: the longest destination path that begins the
// page path wins, and "/" only matches itself.

export interface Destination {
  path: string;
  title: string;
  section: 'main' | 'settings';
}

export const DESTINATIONS: Destination[] = [
  { path: '/', title: '新建审议', section: 'main' },
  { path: '/runs', title: '历史记录', section: 'main' },
  { path: '/evaluations', title: '评测', section: 'main' },
  { path: '/settings/providers', title: '模型连接', section: 'settings' },
  { path: '/settings/agents', title: '席位设置', section: 'settings' },
  { path: '/settings/appearance', title: '外观', section: 'settings' },
  { path: '/settings/privacy', title: '隐私', section: 'settings' },
];

export function matchDestination(path: string): Destination | undefined {
  if (path === '/') return DESTINATIONS[0];
  const candidates = DESTINATIONS.slice(1).sort((a, b) => b.path.length - a.path.length);
  return candidates.find((destination) => path.startsWith(destination.path));
}
