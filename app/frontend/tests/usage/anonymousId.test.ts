import { expect, test } from 'vitest';
import { ANON_ID_KEY, anonymousId } from '../../src/usage/anonymousId';

const store = (items: Record<string, string> = {}, failing = false) => ({
  items,
  get: (k: string) => {
    if (failing) throw new Error('denied');
    return items[k] ?? null;
  },
  set: (k: string, v: string) => {
    if (failing) throw new Error('denied');
    items[k] = v;
  },
  remove: (k: string) => void delete items[k],
});

const sources = { randomUUID: () => '2f1c4a9e-0d3b-4c5a-8e7f-1a2b3c4d5e6f', random: () => 0.5, now: () => 1_700_000_000_000 };

test('the anonymous id is made once, kept, and "win-unknown" when storage fails', () => {
  const s = store();
  expect(anonymousId(s, sources)).toBe('win-2f1c4a9e-0d3b-4c5a-8e7f-1a2b3c4d5e6f');
  expect(s.items[ANON_ID_KEY]).toBe('win-2f1c4a9e-0d3b-4c5a-8e7f-1a2b3c4d5e6f');
  expect(anonymousId(s, { ...sources, randomUUID: () => 'other' })).toBe('win-2f1c4a9e-0d3b-4c5a-8e7f-1a2b3c4d5e6f');

  expect(anonymousId(store(), { ...sources, randomUUID: undefined })).toBe(
    `win-${(0.5).toString(36).slice(2)}${(1_700_000_000_000).toString(36)}`,
  );
  expect(anonymousId(store({}, true), sources)).toBe('win-unknown');
});
