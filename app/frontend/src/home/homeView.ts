import { useSyncExternalStore } from 'react';
import type { KeyValueStore } from '../storage/browserStore';
import { browserStore } from '../storage/browserStore';

export const HOME_VIEW_KEY = 'corvane_home_view';
export const GLOBE_STYLE_KEY = 'corvane_globe_style';

export type HomeView = 'classic' | 'globe';
export type GlobeStyle = 'solid' | 'dots';

export interface HomeViewState {
  view: HomeView;
  style: GlobeStyle;
}

const isView = (v: unknown): v is HomeView => v === 'classic' || v === 'globe';
const isStyle = (v: unknown): v is GlobeStyle => v === 'solid' || v === 'dots';

// The chosen home view and globe style, shared by every subscriber of the page.
export class HomeViewStore {
  private s: HomeViewState;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly store: KeyValueStore) {
    this.s = { view: this.read(HOME_VIEW_KEY, isView, 'globe'), style: this.read(GLOBE_STYLE_KEY, isStyle, 'solid') };
  }

  private read<T>(key: string, valid: (v: unknown) => v is T, fallback: T): T {
    try {
      const v = this.store.get(key);
      return valid(v) ? v : fallback;
    } catch {
      return fallback;
    }
  }

  getState = (): HomeViewState => this.s;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  setView = (view: unknown): void => {
    if (isView(view) && view !== this.s.view) this.change({ ...this.s, view });
  };

  setStyle = (style: unknown): void => {
    if (isStyle(style) && style !== this.s.style) this.change({ ...this.s, style });
  };

  private change(next: HomeViewState): void {
    this.s = next;
    try {
      this.store.set(HOME_VIEW_KEY, next.view);
      this.store.set(GLOBE_STYLE_KEY, next.style);
    } catch {
      // not persisted
    }
    for (const l of this.listeners) l();
  }
}

let pageStore: HomeViewStore | null = null;

export function useHomeView(): HomeViewState & { setView: (v: HomeView) => void; setStyle: (s: GlobeStyle) => void } {
  pageStore ??= new HomeViewStore(browserStore);
  const store = pageStore;
  const state = useSyncExternalStore(store.subscribe, store.getState);
  return { ...state, setView: store.setView, setStyle: store.setStyle };
}
