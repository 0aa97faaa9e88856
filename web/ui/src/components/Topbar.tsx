import { createContext, type ComponentChildren } from 'preact';
import { useContext, useEffect } from 'preact/hooks';

export interface TopbarContent {
  title?: string;
  status?: ComponentChildren;
  actions?: ComponentChildren;
}

export const TopbarContext = createContext<(content: TopbarContent) => void>(() => {});

/** Lets a page put its title, status and actions into the top bar while it is shown. */
export function useTopbar(content: TopbarContent, deps: unknown[]): void {
  const set = useContext(TopbarContext);
  useEffect(() => {
    set(content);
    return () => set({});
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
}
