import { browserStore } from './browserStore';

// Settings are read defensively: a storage failure reads as absent and a
// write that fails is dropped, so a setting simply does not persist.

export function readSetting(key: string): string | null {
  try {
    return browserStore.get(key);
  } catch {
    return null;
  }
}

export function writeSetting(key: string, value: string): void {
  try {
    browserStore.set(key, value);
  } catch {
    // not persisted
  }
}
