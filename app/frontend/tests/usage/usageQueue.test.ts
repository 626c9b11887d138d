import { describe, expect, test } from 'vitest';
import type { KeyValueStore } from '../../src/storage/browserStore';
import { createUsageQueue, QUEUE_KEY, type UsageEvent } from '../../src/usage/usageQueue';

// A clock the test moves by hand.
class ManualTimers {
  private now = 0;
  private next = 1;
  private timers = new Map<number, { at: number; fn: () => void }>();
  set = (fn: () => void, ms: number) => {
    const id = this.next++;
    this.timers.set(id, { at: this.now + ms, fn });
    return id;
  };
  clear = (id: unknown) => void this.timers.delete(id as number);
  pending = () => this.timers.size;
  advance(ms: number) {
    const end = this.now + ms;
    for (;;) {
      const due = [...this.timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      this.timers.delete(due[0]);
      this.now = due[1].at;
      due[1].fn();
    }
    this.now = end;
  }
}

class MemoryStore implements KeyValueStore {
  items = new Map<string, string>();
  failing = false;
  get(key: string) {
    if (this.failing) throw new Error('storage refused');
    return this.items.get(key) ?? null;
  }
  set(key: string, value: string) {
    if (this.failing) throw new Error('storage refused');
    this.items.set(key, value);
  }
  remove(key: string) {
    if (this.failing) throw new Error('storage refused');
    this.items.delete(key);
  }
  stored(): UsageEvent[] | null {
    const raw = this.items.get(QUEUE_KEY);
    return raw === undefined ? null : JSON.parse(raw);
  }
}

interface Send {
  userId: string;
  events: UsageEvent[];
  succeed: () => Promise<void>;
  fail: () => Promise<void>;
}

const settled = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

function harness(stored?: string) {
  const store = new MemoryStore();
  if (stored !== undefined) store.items.set(QUEUE_KEY, stored);
  const timers = new ManualTimers();
  const sends: Send[] = [];
  const queue = createUsageQueue({
    store,
    userId: () => 'win-test',
    setTimer: timers.set,
    clearTimer: timers.clear,
    send: (userId, events) =>
      new Promise((resolve, reject) => {
        sends.push({
          userId,
          events: [...events],
          succeed: async () => (resolve(null), await settled()),
          fail: async () => (reject('Network error: offline'), await settled()),
        });
      }),
  });
  const track = (from: number, count: number) => {
    for (let i = from; i < from + count; i++) queue.trackEvent(`e${i}`, 'home');
  };
  const names = (events: readonly UsageEvent[] | null) => (events ?? []).map((e) => e.event);
  return { store, timers, sends, queue, track, names };
}

const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => `e${from + i}`);

describe('usage events', () => {
  test('the 20th event sends at once; events queued meanwhile go right after; later ones after 3 s', async () => {
    const h = harness();
    h.track(1, 19);
    expect(h.sends).toHaveLength(0);
    h.track(20, 1);
    expect(h.sends).toHaveLength(1);
    expect(h.sends[0].userId).toBe('win-test');
    expect(h.names(h.sends[0].events)).toEqual(range(1, 20));

    h.track(21, 5);
    expect(h.sends).toHaveLength(1);
    await h.sends[0].succeed();
    expect(h.names(h.sends[1]?.events)).toEqual(range(21, 25));
    await h.sends[1].succeed();
    expect(h.store.stored()).toBeNull();
    expect(h.timers.pending()).toBe(0);

    h.track(26, 1);
    h.timers.advance(1000);
    h.track(27, 4);
    h.timers.advance(1999);
    expect(h.sends).toHaveLength(2);
    h.timers.advance(1);
    expect(h.names(h.sends[2]?.events)).toEqual(range(26, 30));
  });

  test('a failed send of 20 with 30 more queued keeps the newest 40 and retries only on the next event', async () => {
    const h = harness();
    h.track(1, 20);
    h.track(21, 30);
    expect(h.sends).toHaveLength(1);
    await h.sends[0].fail();
    expect(h.names(h.queue.pending())).toEqual(range(11, 50));
    expect(h.names(h.store.stored())).toEqual(range(11, 50));
    h.timers.advance(60_000);
    expect(h.sends).toHaveLength(1);

    h.track(51, 1);
    expect(h.sends).toHaveLength(2);
    expect(h.names(h.sends[1].events)).toEqual(range(11, 30));
  });

  test('events left from an earlier run: only well-formed ones, the newest 40, sent 3 s after start', () => {
    const old = [{ event: 'x', screen: 'app' }, { screen: 'no name' }, 5, null, { event: 7 }];
    const many = range(1, 45).map((event) => ({ event, screen: 'home' }));
    const h = harness(JSON.stringify([...old, ...many]));
    expect(h.names(h.queue.pending())).toEqual(range(6, 45));
    h.timers.advance(2999);
    expect(h.sends).toHaveLength(0);
    h.timers.advance(1);
    expect(h.names(h.sends[0]?.events)).toEqual(range(6, 25));
  });

  test.each(['{not json', '{"event":"a"}', '"text"'])('unreadable stored queue %j is dropped', (stored) => {
    const h = harness(stored);
    expect(h.queue.pending()).toEqual([]);
    expect(h.timers.pending()).toBe(0);
  });

  test('an event holds its screen ("app" when not given) and its props only when given', async () => {
    const h = harness();
    h.queue.trackEvent('session_expired');
    h.queue.trackEvent('connect_failed', 'home', { protocol: 'wireguard' });
    const expected = [
      { event: 'session_expired', screen: 'app' },
      { event: 'connect_failed', screen: 'home', props: { protocol: 'wireguard' } },
    ];
    expect(h.store.stored()).toEqual(expected);
    h.timers.advance(3000);
    expect(h.sends[0].events).toEqual(expected);
    expect(h.store.stored()).toBeNull();
  });

  test('storage that throws loses persistence, not events', async () => {
    const h = harness();
    h.store.failing = true;
    h.track(1, 3);
    h.timers.advance(3000);
    expect(h.names(h.sends[0]?.events)).toEqual(range(1, 3));
    await h.sends[0].fail();
    expect(h.names(h.queue.pending())).toEqual(range(1, 3));
  });
});
