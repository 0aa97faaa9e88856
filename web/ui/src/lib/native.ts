// What the desktop shell expects of the page: it announces itself through
// window.__VELTRIN_NATIVE__ and listens for immersive-mode changes.

declare global {
  interface Window {
    __VELTRIN_NATIVE__?: boolean;
  }
}

export const IMMERSIVE_EVENT = 'veltrin:immersive-change';

export function inNativeShell(): boolean {
  return window.__VELTRIN_NATIVE__ === true;
}

let immersive = false;

export function isImmersive(): boolean {
  return immersive;
}

/** Enters or leaves immersive mode; the shell hears it through the window event. */
export function setImmersive(active: boolean): void {
  if (immersive === active) return;
  immersive = active;
  document.documentElement.classList.toggle('immersive', active);
  window.dispatchEvent(new CustomEvent(IMMERSIVE_EVENT, { detail: { active } }));
}
