export const KILL_SWITCH_KEY = 'corvane_kill_switch';
export const AUTO_RECONNECT_KEY = 'corvane_auto_reconnect';
export const SPLIT_TUNNEL_KEY = 'corvane_split_tunnel';

export type SplitMode = 'off' | 'exclude' | 'include';

export interface SplitTunnel {
  mode: SplitMode;
  apps: string[];
}

const MAX_STORED_APPS = 200;
const SPLIT_OFF: SplitTunnel = { mode: 'off', apps: [] };

const isMode = (m: unknown): m is SplitMode => m === 'off' || m === 'exclude' || m === 'include';

export function parseSplitTunnel(stored: string | null): SplitTunnel {
  if (stored === null) return { ...SPLIT_OFF };
  let doc: unknown;
  try {
    doc = JSON.parse(stored);
  } catch {
    return { ...SPLIT_OFF };
  }
  if (typeof doc !== 'object' || doc === null) return { ...SPLIT_OFF };
  const { mode, apps } = doc as { mode?: unknown; apps?: unknown };
  const list = Array.isArray(apps) ? apps.filter((a): a is string => typeof a === 'string' && a.trim() !== '') : [];
  return { mode: isMode(mode) ? mode : 'off', apps: list.slice(0, MAX_STORED_APPS) };
}

export function normaliseSplitTunnel(config: { mode?: unknown; apps?: unknown }): SplitTunnel {
  const apps: string[] = [];
  for (const app of Array.isArray(config.apps) ? config.apps : []) {
    if (typeof app !== 'string') continue;
    const name = app.trim();
    if (name !== '' && !apps.includes(name)) apps.push(name);
  }
  return { mode: isMode(config.mode) ? config.mode : 'off', apps };
}

// Split tunnelling is carried only by the Xray core's protocols.
export function effectiveSplit(protocol: string, split: SplitTunnel): SplitTunnel | null {
  if (protocol !== 'xray' && protocol !== 'shadowsocks') return null;
  if (split.mode === 'off' || split.apps.length === 0) return null;
  return { mode: split.mode, apps: [...split.apps] };
}

export function killSwitchPort(port: unknown, protocol: string): number {
  if (typeof port === 'number' && port > 0) return port;
  if (protocol === 'wireguard') return 51820;
  if (protocol === 'shadowsocks') return 2053;
  return 443;
}

export function tunnelInterface(protocol: string): string {
  return protocol === 'wireguard' ? 'corvane0' : 'corvane-tun';
}

// Waits between automatic reconnect attempts: 5, 5, 8, 16, 30 s.
export const MAX_RECONNECT_ATTEMPTS = 5;
export function reconnectDelayMs(attemptsMade: number): number {
  return Math.min(Math.max(5000, 2000 * 2 ** attemptsMade), 30000);
}
