import { invokeCmd } from '../bridge/invokeCmd';
import { browserStore } from '../storage/browserStore';
import { anonymousId } from './anonymousId';
import { createUsageQueue, type UsageQueue } from './usageQueue';

let queue: UsageQueue | null = null;

function hasRandomUUID(): boolean {
  return typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function';
}

function browserQueue(): UsageQueue {
  queue ??= createUsageQueue({
    store: browserStore,
    send: (userId, events) => invokeCmd('track_events', { userId, events }),
    userId: () =>
      anonymousId(browserStore, {
        randomUUID: hasRandomUUID() ? () => crypto.randomUUID() : undefined,
        random: Math.random,
        now: Date.now,
      }),
    setTimer: (fn, ms) => window.setTimeout(fn, ms),
    clearTimer: (handle) => window.clearTimeout(handle as number),
  });
  return queue;
}

// Called once at page start so events left from an earlier run go out.
export function startUsageEvents(): void {
  browserQueue();
}

export function trackEvent(event: string, screen?: string, props?: Record<string, unknown>): void {
  browserQueue().trackEvent(event, screen, props);
}

export function flushEvents(): Promise<void> {
  return browserQueue().flushEvents();
}
