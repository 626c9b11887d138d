import type { KeyValueStore } from '../storage/browserStore';

export const ANON_ID_KEY = 'corvane_anon_id';
export const UNKNOWN_ID = 'win-unknown';

export interface IdSources {
  randomUUID?: () => string;
  random: () => number;
  now: () => number;
}

function freshId(sources: IdSources): string {
  if (sources.randomUUID) return `win-${sources.randomUUID()}`;
  return `win-${sources.random().toString(36).slice(2)}${sources.now().toString(36)}`;
}

// The installation's anonymous id, made on first use and kept in storage.
export function anonymousId(store: KeyValueStore, sources: IdSources): string {
  try {
    const stored = store.get(ANON_ID_KEY);
    if (stored) return stored;
    const id = freshId(sources);
    store.set(ANON_ID_KEY, id);
    return id;
  } catch {
    return UNKNOWN_ID;
  }
}
