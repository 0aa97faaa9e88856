import { useState } from 'preact/hooks';
import { readAppearance, saveAppearance, type Density, type Theme } from '../../lib/appearance';
import { PreferencesSection } from './Preferences';

const THEMES: [Theme, string][] = [
  ['system', '跟随系统'],
  ['light', '浅色'],
  ['dark', '深色'],
];
const DENSITIES: [Density, string][] = [
  ['comfortable', '舒适'],
  ['compact', '紧凑'],
];

export default function Appearance() {
  const initial = readAppearance();
  const [theme, setTheme] = useState<Theme>(initial.theme);
  const [density, setDensity] = useState<Density>(initial.density);

  const choose = (nextTheme: Theme, nextDensity: Density) => {
    setTheme(nextTheme);
    setDensity(nextDensity);
    saveAppearance(nextTheme, nextDensity);
  };

  return (
    <div class="narrow settings">
      <fieldset class="field">
        <legend class="field-label">主题</legend>
        <div class="segmented">
          {THEMES.map(([value, label]) => (
            <label key={value} class={theme === value ? 'segment active' : 'segment'}>
              <input type="radio" name="theme" checked={theme === value} onChange={() => choose(value, density)} />
              <span>{label}</span>
            </label>
          ))}
        </div>
      </fieldset>
      <fieldset class="field">
        <legend class="field-label">信息密度</legend>
        <div class="segmented">
          {DENSITIES.map(([value, label]) => (
            <label key={value} class={density === value ? 'segment active' : 'segment'}>
              <input type="radio" name="density" checked={density === value} onChange={() => choose(theme, value)} />
              <span>{label}</span>
            </label>
          ))}
        </div>
      </fieldset>
      <p class="muted small">外观只保存在这个浏览器里，不会发送给本机服务。</p>
      <PreferencesSection />
    </div>
  );
}
