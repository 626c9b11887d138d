import { vi } from 'vitest';
import type { KeyValueStore } from '../../src/storage/browserStore';
import { VpnController } from '../../src/vpn/vpnController';

export type Answer = { value?: unknown; error?: unknown; hold?: boolean };
type Script = Record<string, Answer | Answer[] | ((args: Record<string, unknown>) => Answer)>;

export interface Call {
  name: string;
  args: Record<string, unknown>;
}

// The controller against scripted command answers, a map for storage and
// Vitest's fake timers for the page's clock.
export class Harness {
  readonly calls: Call[] = [];
  readonly events: Array<{ event: string; props: Record<string, unknown> }> = [];
  readonly logs: string[] = [];
  readonly storage = new Map<string, string>();
  private readonly held: Record<string, Array<(a: Answer) => void>> = {};
  private script: Script;
  controller!: VpnController;

  constructor(script: Script = {}, storage: Record<string, string> = {}) {
    this.script = { check_service: { value: true }, get_vpn_status: { value: status('disconnected') }, ...script };
    for (const [k, v] of Object.entries(storage)) this.storage.set(k, v);
  }

  create(): VpnController {
    const store: KeyValueStore = {
      get: (k) => this.storage.get(k) ?? null,
      set: (k, v) => void this.storage.set(k, v),
      remove: (k) => void this.storage.delete(k),
    };
    const line = (...args: unknown[]) => this.logs.push(args.map(String).join(' '));
    this.controller = new VpnController({
      invoke: (name, args = {}) => this.invoke(name, args),
      timers: {
        setTimeout: (fn, ms) => setTimeout(fn, ms),
        clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
        now: () => Date.now(),
      },
      store,
      track: (event, _screen, props) => this.events.push({ event, props }),
      log: { info: line, warn: line, error: line },
      regionHints: { timeZone: () => 'Europe/Paris', languages: () => ['en-US'] },
    });
    return this.controller;
  }

  answer(name: string, answer: Script[string]): void {
    this.script[name] = answer;
  }

  private invoke(name: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
    let entry = this.script[name];
    let answer: Answer;
    if (typeof entry === 'function') answer = entry(args);
    else if (Array.isArray(entry)) answer = (entry.length > 1 ? entry.shift() : entry[0]) ?? { value: null };
    else answer = entry ?? { value: null };
    return new Promise((resolve, reject) => {
      const finish = (a: Answer) => (a.error !== undefined ? reject(a.error) : resolve(a.value ?? null));
      if (answer.hold) (this.held[name] ??= []).push(finish);
      else finish(answer);
    });
  }

  release(name: string, answer: Answer = { value: null }): void {
    const finish = this.held[name]?.shift();
    if (!finish) throw new Error(`no held call of ${name}`);
    finish(answer);
  }

  names(): string[] {
    return this.calls.map((c) => c.name);
  }

  args(name: string): Array<Record<string, unknown>> {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }

  // Runs every promise continuation that is ready, timers left alone.
  async flush(): Promise<void> {
    await vi.advanceTimersByTimeAsync(0);
  }
}

export function status(state: string, extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    state,
    server: null,
    protocol: null,
    connected_since: null,
    bytes_sent: null,
    bytes_received: null,
    ip_address: null,
    server_port: null,
    kill_switch_active: false,
    error_message: null,
    ...extra,
  };
}
