// Theme and density are choices of this browser, kept in local storage.

export type Theme = 'system' | 'light' | 'dark';
export type Density = 'comfortable' | 'compact';

const THEME_KEY = 'veltrin.theme';
const DENSITY_KEY = 'veltrin.density';

export function readAppearance(): { theme: Theme; density: Density } {
  const theme = localStorage.getItem(THEME_KEY);
  const density = localStorage.getItem(DENSITY_KEY);
  return {
    theme: theme === 'light' || theme === 'dark' ? theme : 'system',
    density: density === 'compact' ? 'compact' : 'comfortable',
  };
}

export function saveAppearance(theme: Theme, density: Density): void {
  localStorage.setItem(THEME_KEY, theme);
  localStorage.setItem(DENSITY_KEY, density);
  applyAppearance();
}

export function applyAppearance(): void {
  const { theme, density } = readAppearance();
  const root = document.documentElement;
  if (theme === 'system') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', theme);
  root.setAttribute('data-density', density);
}
