import { isServerRecord, type Server } from '../servers/server';

export type ConnectionState = 'disconnected' | 'connecting' | 'connected' | 'disconnecting' | 'error';

export interface VpnStatus {
  state: ConnectionState;
  server: Server | null;
  protocol: string | null;
  connected_since: string | null;
  bytes_sent: number | null;
  bytes_received: number | null;
  ip_address: string | null;
  server_port: number | null;
  kill_switch_active: boolean | null;
  error_message: string | null;
}

export const INITIAL_STATUS: VpnStatus = {
  state: 'disconnected',
  server: null,
  protocol: null,
  connected_since: null,
  bytes_sent: null,
  bytes_received: null,
  ip_address: null,
  server_port: null,
  kill_switch_active: null,
  error_message: null,
};

const STATES: readonly ConnectionState[] = ['disconnected', 'connecting', 'connected', 'disconnecting', 'error'];

const text = (v: unknown) => (typeof v === 'string' ? v : null);
const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

// The service's answer, with anything of the wrong form read as absent.
export function readStatus(answer: unknown): VpnStatus {
  if (typeof answer !== 'object' || answer === null) throw 'Invalid VPN status answer';
  const a = answer as Record<string, unknown>;
  if (!STATES.includes(a.state as ConnectionState)) throw 'Invalid VPN status answer';
  return {
    state: a.state as ConnectionState,
    server: isServerRecord(a.server) ? a.server : null,
    protocol: text(a.protocol),
    connected_since: text(a.connected_since),
    bytes_sent: count(a.bytes_sent),
    bytes_received: count(a.bytes_received),
    ip_address: text(a.ip_address),
    server_port: count(a.server_port),
    kill_switch_active: typeof a.kill_switch_active === 'boolean' ? a.kill_switch_active : null,
    error_message: text(a.error_message),
  };
}
