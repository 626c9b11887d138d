import type { KeyValueStore } from '../storage/browserStore';

export interface UsageEvent {
  event: string;
  screen: string;
  props?: Record<string, unknown>;
}

export const QUEUE_KEY = 'corvane_analytics_queue';
export const BATCH_SIZE = 20;
export const FLUSH_DELAY_MS = 3000;
export const QUEUE_CAP = 40;

export interface UsageQueueDeps {
  store: KeyValueStore;
  send: (userId: string, events: UsageEvent[]) => Promise<unknown>;
  userId: () => string;
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
}

export interface UsageQueue {
  trackEvent(event: string, screen?: string, props?: Record<string, unknown>): void;
  flushEvents(): Promise<void>;
  pending(): readonly UsageEvent[];
}

function isUsageEvent(value: unknown): value is UsageEvent {
  return typeof value === 'object' && value !== null && typeof (value as { event?: unknown }).event === 'string';
}

function loadQueue(store: KeyValueStore): UsageEvent[] {
  try {
    const parsed: unknown = JSON.parse(store.get(QUEUE_KEY) ?? '[]');
    return Array.isArray(parsed) ? parsed.filter(isUsageEvent).slice(-QUEUE_CAP) : [];
  } catch {
    return [];
  }
}

// Batches usage events and keeps the unsent ones across restarts. One send
// runs at a time: overlapping sends would put a failed batch back behind
// newer events and the cap would then drop the wrong ones.
export function createUsageQueue(deps: UsageQueueDeps): UsageQueue {
  let queue = loadQueue(deps.store);
  let timer: unknown = null;
  let sending = false;

  function store(): void {
    try {
      if (queue.length === 0) deps.store.remove(QUEUE_KEY);
      else deps.store.set(QUEUE_KEY, JSON.stringify(queue.slice(-QUEUE_CAP)));
    } catch {
      // kept in memory only
    }
  }

  function schedule(): void {
    if (timer === null) timer = deps.setTimer(() => void flushEvents(), FLUSH_DELAY_MS);
  }

  async function flushEvents(): Promise<void> {
    if (timer !== null) {
      deps.clearTimer(timer);
      timer = null;
    }
    // The running send goes on with whatever is queued once it succeeds.
    if (sending || queue.length === 0) return;
    const batch = queue.splice(0, BATCH_SIZE);
    store();
    sending = true;
    try {
      await deps.send(deps.userId(), batch);
    } catch {
      sending = false;
      queue = [...batch, ...queue].slice(-QUEUE_CAP);
      store();
      return;
    }
    sending = false;
    if (queue.length > 0) await flushEvents();
  }

  function trackEvent(event: string, screen = 'app', props?: Record<string, unknown>): void {
    queue.push(props === undefined ? { event, screen } : { event, screen, props });
    store();
    if (queue.length >= BATCH_SIZE) void flushEvents();
    else schedule();
  }

  if (queue.length > 0) schedule();
  return { trackEvent, flushEvents, pending: () => queue };
}
