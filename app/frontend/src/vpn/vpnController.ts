import type { KeyValueStore } from '../storage/browserStore';
import { pickBestServer, type PingResults } from '../servers/bestServer';
import { defaultProtocol, type RegionHints } from '../servers/region';
import { pickReplacement } from '../servers/replacement';
import {
  isProtocol,
  isServerRecord,
  placeName,
  serverTextId,
  supportsProtocol,
  type Protocol,
  type Server,
} from '../servers/server';
import {
  AUTO_RECONNECT_KEY,
  effectiveSplit,
  KILL_SWITCH_KEY,
  killSwitchPort,
  MAX_RECONNECT_ATTEMPTS,
  normaliseSplitTunnel,
  parseSplitTunnel,
  reconnectDelayMs,
  SPLIT_TUNNEL_KEY,
  tunnelInterface,
  type SplitTunnel,
} from './connectionSettings';
import { INITIAL_STATUS, readStatus, type ConnectionState, type VpnStatus } from './vpnStatus';

export const SERVER_KEY = 'corvane_server';
export const PROTOCOL_KEY = 'corvane_protocol';

export const KILL_SWITCH_FAILED = 'Kill switch could not be enabled. Traffic is not blocked.';
export const CONNECT_TIMED_OUT = 'Connection timed out';
export const RECONNECT_GAVE_UP = 'Connection lost. Auto-reconnect failed after 5 attempts.';

const SERVICE_TRIES = 3;
const SERVICE_RETRY_MS = 1000;
const SERVICE_CHECK_MS = 5000;
const STUCK_CONNECTING_MS = 90_000;
const STABLE_CONNECTION_MS = 60_000;
const CANCEL_SETTLE_MS = 500;
const MAX_SWITCHES = 2;
const FAILURE_REASON_CHARS = 120;

export interface Notice {
  key: string;
  vars?: Record<string, string>;
}

export interface VpnState {
  status: VpnStatus;
  isConnecting: boolean;
  isDisconnecting: boolean;
  serviceAvailable: boolean | null;
  statusKnown: boolean;
  error: string | null;
  notice: Notice | null;
  attempt: { n: number; serverId: string };
  speeds: { download: number; upload: number };
  autoReconnect: boolean;
  killSwitch: boolean;
  splitTunnel: SplitTunnel;
  servers: Server[];
  serverError: string | null;
  isLoadingServers: boolean;
  selectedServer: Server | null;
  selectedProtocol: Protocol;
  pingResults: PingResults;
  isPinging: boolean;
  bestServer: Server | null;
}

export type ConnectResult = { ok: true } | { ok: false; error: string };

export interface ConnectOptions {
  keepNotice?: boolean;
  switches?: number;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  now(): number;
}

export interface Logger {
  info(...args: unknown[]): void;
  warn(...args: unknown[]): void;
  error(...args: unknown[]): void;
}

export interface ControllerDeps {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  timers: Timers;
  store: KeyValueStore;
  track(event: string, screen: string, props: Record<string, unknown>): void;
  log: Logger;
  regionHints?: RegionHints;
}

export function isConnected(s: VpnState): boolean {
  return s.status.state === 'connected';
}

// A tunnel is up, being set up, failed, or the kill switch still blocks:
// the user's action is Disconnect (or Cancel), not Connect.
export function needsDisconnect(s: VpnState): boolean {
  return isConnected(s) || s.isConnecting || s.status.state === 'error' || s.status.kill_switch_active === true;
}

function pollInterval(state: ConnectionState): number | null {
  if (state === 'connecting' || state === 'disconnecting') return 1000;
  if (state === 'connected') return 2000;
  return null;
}

const asText = (v: unknown) => (typeof v === 'string' ? v : null);

// The tunnel as the user sees it: status reads, connect, disconnect,
// cancel, kill switch, auto-reconnect, and the server catalogue and choice
// the connect needs. Plain state and timers, so the same object runs in
// the page and in unit tests.
export class VpnController {
  private s: VpnState;
  private readonly listeners = new Set<() => void>();

  private connectingSince: number | null = null;
  private sample: { bytesIn: number; bytesOut: number; time: number } | null = null;
  private pollTimer: unknown = null;
  private serviceTimer: unknown = null;
  private connectBusy = false;
  private disconnectBusy = false;
  private userDisconnected = false;
  private reconnectCount = 0;
  private reconnectTimer: unknown = null;
  private lastState: ConnectionState | null = null;
  private generation = 0;
  private connection: { protocol: string; port: number | null; split: SplitTunnel | null } | null = null;
  private blockLeft = false;
  private started = false;
  private disposed = false;

  constructor(private readonly deps: ControllerDeps) {
    this.s = {
      status: INITIAL_STATUS,
      isConnecting: false,
      isDisconnecting: false,
      serviceAvailable: null,
      statusKnown: false,
      error: null,
      notice: null,
      attempt: { n: 0, serverId: '' },
      speeds: { download: 0, upload: 0 },
      autoReconnect: this.read(AUTO_RECONNECT_KEY) !== 'false',
      killSwitch: this.read(KILL_SWITCH_KEY) === 'true',
      splitTunnel: parseSplitTunnel(this.read(SPLIT_TUNNEL_KEY)),
      servers: [],
      serverError: null,
      isLoadingServers: false,
      selectedServer: this.readSelectedServer(),
      selectedProtocol: this.readProtocol(),
      pingResults: {},
      isPinging: false,
      bestServer: null,
    };
  }

  // ---- store plumbing ----

  getState = (): VpnState => this.s;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(patch: Partial<VpnState>): void {
    this.s = { ...this.s, ...patch };
    for (const l of this.listeners) l();
    this.liftLeftBlock();
  }

  private read(key: string): string | null {
    try {
      return this.deps.store.get(key);
    } catch {
      return null;
    }
  }

  private write(key: string, value: string | null): void {
    try {
      if (value === null) this.deps.store.remove(key);
      else this.deps.store.set(key, value);
    } catch {
      // not persisted
    }
  }

  private readSelectedServer(): Server | null {
    const stored = this.read(SERVER_KEY);
    if (stored === null) return null;
    try {
      const doc: unknown = JSON.parse(stored);
      return isServerRecord(doc) ? doc : null;
    } catch {
      return null;
    }
  }

  private readProtocol(): Protocol {
    const stored = this.read(PROTOCOL_KEY);
    return isProtocol(stored) ? stored : defaultProtocol(this.deps.regionHints);
  }

  private wait(ms: number): Promise<void> {
    return new Promise((resolve) => this.deps.timers.setTimeout(resolve, ms));
  }

  private clear(handle: unknown): void {
    if (handle !== null) this.deps.timers.clearTimeout(handle);
  }

  // ---- start ----

  start(): void {
    if (this.started) return;
    this.started = true;
    void this.boot();
  }

  dispose(): void {
    this.disposed = true;
    this.clear(this.pollTimer);
    this.clear(this.serviceTimer);
    this.clear(this.reconnectTimer);
    this.pollTimer = this.serviceTimer = this.reconnectTimer = null;
  }

  private async boot(): Promise<void> {
    let available = false;
    for (let i = 0; i < SERVICE_TRIES && !available; i++) {
      try {
        available = (await this.deps.invoke('check_service')) === true;
      } catch {
        available = false;
      }
      if (!available && i < SERVICE_TRIES - 1) await this.wait(SERVICE_RETRY_MS);
    }
    if (!available) this.deps.log.warn('Corvane service is not running');
    this.set({ serviceAvailable: available });

    let bootState: ConnectionState | null = null;
    try {
      const status = readStatus(await this.deps.invoke('get_vpn_status'));
      bootState = status.state;
      this.lastState = status.state;
      this.set({ status });
      this.setPoll(pollInterval(status.state));
    } catch (e) {
      this.deps.log.error('Failed to get VPN status:', e);
    }
    this.set({ statusKnown: true });

    const list = await this.fetchServers(false);
    if (bootState !== null) void this.checkRetiredServer(list, bootState);
    if (!this.disposed) this.scheduleServiceCheck();
  }

  private scheduleServiceCheck(): void {
    this.serviceTimer = this.deps.timers.setTimeout(() => {
      this.scheduleServiceCheck();
      if (this.connectBusy || this.disconnectBusy) return;
      const generation = this.generation;
      this.deps
        .invoke('check_service')
        .then((answer) => this.takeServiceCheck(generation, answer === true))
        .catch(() => this.takeServiceCheck(generation, false));
    }, SERVICE_CHECK_MS);
  }

  // The service serves one pipe client at a time: a check that was out
  // while a connect or disconnect of ours held the pipe may have found it
  // busy, and would leave Connect disabled after that request has ended.
  private takeServiceCheck(generation: number, available: boolean): void {
    if (generation !== this.generation || this.connectBusy || this.disconnectBusy) return;
    this.set({ serviceAvailable: available });
  }

  // ---- status ----

  private setPoll(ms: number | null): void {
    this.clear(this.pollTimer);
    this.pollTimer = null;
    if (ms === null || this.disposed) return;
    const tick = () => {
      this.pollTimer = this.deps.timers.setTimeout(tick, ms);
      void this.refreshStatus();
    };
    this.pollTimer = this.deps.timers.setTimeout(tick, ms);
  }

  refreshStatus = async (): Promise<VpnStatus | undefined> => {
    let status: VpnStatus;
    try {
      status = readStatus(await this.deps.invoke('get_vpn_status'));
    } catch (e) {
      this.deps.log.error('Failed to get VPN status:', e);
      return undefined;
    }
    const now = this.deps.timers.now();
    const { state } = status;
    const patch: Partial<VpnState> = { status };

    if (state === 'connected' && status.bytes_received !== null) {
      const sample = { bytesIn: status.bytes_received, bytesOut: status.bytes_sent ?? 0, time: now };
      const prev = this.sample;
      if (prev && now > prev.time) {
        const seconds = (now - prev.time) / 1000;
        patch.speeds = {
          download: Math.round(Math.max(0, (sample.bytesIn - prev.bytesIn) / seconds)),
          upload: Math.round(Math.max(0, (sample.bytesOut - prev.bytesOut) / seconds)),
        };
      }
      this.sample = sample;
    } else {
      this.sample = null;
      patch.speeds = { download: 0, upload: 0 };
    }

    if (state === 'connected') {
      if (!this.connectBusy) {
        patch.isConnecting = false;
        if (this.s.error !== KILL_SWITCH_FAILED) patch.error = null;
      }
      this.connectingSince = null;
      const since = status.connected_since ? Date.parse(status.connected_since) : NaN;
      if (Number.isFinite(since) && now - since > STABLE_CONNECTION_MS) this.reconnectCount = 0;
      // A poll read before our disconnect reached the service still says
      // connected; the user's request stands.
      if (!this.disconnectBusy) this.userDisconnected = false;
    }
    if (state === 'disconnected' && !this.connectBusy) {
      patch.isConnecting = false;
      // Our own disconnect ends it once all its steps are done: until then
      // Connect is not offered, so no press lands in its last steps.
      if (!this.disconnectBusy) patch.isDisconnecting = false;
      this.connectingSince = null;
    }

    const previous = this.lastState;
    if (state !== previous) this.setPoll(pollInterval(state));

    let stuck = false;
    if (state === 'connecting') {
      if (this.connectingSince === null) this.connectingSince = now;
      else if (now - this.connectingSince > STUCK_CONNECTING_MS) stuck = true;
    } else {
      this.connectingSince = null;
    }
    if (stuck) {
      this.deps.log.warn('Stuck in connecting state for 90s, forcing disconnect');
      this.connectingSince = null;
      this.connectBusy = false;
      patch.isConnecting = false;
      patch.error = CONNECT_TIMED_OUT;
      this.deps.invoke('disconnect_vpn').catch(() => undefined);
    }

    const lost =
      previous === 'connected' &&
      (state === 'disconnected' || state === 'error') &&
      !this.userDisconnected &&
      !this.connectBusy;
    this.lastState = state;
    this.set(patch);
    if (lost) this.scheduleReconnect();
    return status;
  };

  // A kill switch left on by an earlier connect or run is lifted once the
  // setting is off; only when the situation arises, so a service that keeps
  // reporting it does not make us ask again and again.
  private liftLeftBlock(): void {
    const left = !this.s.killSwitch && this.s.status.kill_switch_active === true && !this.connectBusy;
    const arisen = left && !this.blockLeft;
    this.blockLeft = left;
    if (!arisen) return;
    this.deps
      .invoke('disable_kill_switch')
      .then(() => this.refreshStatus())
      .catch((e) => this.deps.log.error('Failed to disable kill switch:', e));
  }

  // ---- connect ----

  connect = async (serverId: string, protocol: string = this.s.selectedProtocol, options: ConnectOptions = {}): Promise<ConnectResult> => {
    if (this.connectBusy) return { ok: false, error: '' };
    const switching = this.lastState === 'connected';
    const switches = options.switches ?? 0;
    const generation = ++this.generation;
    const selected = this.s.selectedServer;
    const country = selected?.country ?? null;
    this.connectBusy = true;
    this.set({
      ...(options.keepNotice ? {} : { notice: null }),
      attempt: { n: this.s.attempt.n + 1, serverId },
      isConnecting: true,
      error: null,
    });
    this.deps.track('connect_attempt', 'home', { protocol, country });

    const split = effectiveSplit(protocol, this.s.splitTunnel);
    let preArmed = false;
    if (this.s.killSwitch && !switching) {
      try {
        const bypassIps = await this.deps.invoke('get_api_bypass_ips');
        await this.deps.invoke('enable_kill_switch', {
          serverIp: '',
          serverPort: 0,
          tunnelInterface: tunnelInterface(protocol),
          bypassIps: Array.isArray(bypassIps) ? bypassIps : null,
          allowSplitTunnel: split !== null,
        });
        preArmed = true;
      } catch (e) {
        this.deps.log.warn('Kill switch pre-arm failed:', e);
      }
    }

    const savedServer = selected && serverTextId(selected) === serverId ? selected : null;
    let failure: { text: string } | null = null;
    try {
      await this.deps.invoke('connect_vpn', {
        request: { server_id: serverId, protocol, split_tunnel: split, saved_server: savedServer },
      });
    } catch (e) {
      failure = { text: typeof e === 'string' ? e : 'Connection failed' };
    }

    if (generation !== this.generation) {
      // A disconnect overtook this connect: undo whatever it brought up.
      this.deps.invoke('disconnect_vpn').catch(() => undefined);
      await this.refreshStatus();
      return { ok: false, error: 'cancelled' };
    }

    let replacement: Server | null = null;
    let retryLater = false;
    if (failure === null) {
      this.deps.track('connect_success', 'home', { protocol, country, split_tunnel: split?.mode ?? 'off' });
      const status = await this.refreshStatus();
      const port = status?.server_port ?? null;
      this.connection = { protocol, port, split };
      this.setPoll(2000);
      if (this.s.killSwitch) await this.armKillSwitch(protocol, port, split);
    } else if (failure.text.startsWith('SERVER_GONE:')) {
      const wantedId = failure.text.split(':')[1] ?? '';
      const old = savedServer ?? this.s.servers.find((s) => serverTextId(s) === serverId) ?? { id: serverId };
      const list = await this.fetchServers();
      const found = pickReplacement(list, wantedId, old, protocol);
      if (found && switches < MAX_SWITCHES) {
        replacement = found;
        this.selectServer(found);
        this.set({ notice: { key: 'home.serverReplaced', vars: { old: placeName(old), new: placeName(found) } } });
      } else {
        this.selectServer(null);
        this.set({ notice: { key: 'home.serverGone' } });
      }
      await this.refreshStatus();
    } else {
      this.deps.track('connect_failed', 'home', { protocol, reason: failure.text.slice(0, FAILURE_REASON_CHARS) });
      this.set({ error: failure.text });
      const status = await this.refreshStatus();
      const state = status?.state ?? this.s.status.state;
      retryLater = state !== 'connected' && this.reconnectCount > 0 && !this.userDisconnected;
    }

    const liftPreArm = preArmed && !this.s.killSwitch;
    // Lifted just below; the watch for a block left behind need not too.
    if (liftPreArm) this.blockLeft = true;
    this.connectBusy = false;
    this.set({ isConnecting: false });
    if (liftPreArm) {
      await this.deps.invoke('disable_kill_switch').catch((e) => this.deps.log.error('Failed to disable kill switch:', e));
    }

    if (replacement) {
      return this.connect(serverTextId(replacement), protocol, { keepNotice: true, switches: switches + 1 });
    }
    if (retryLater) this.scheduleReconnect();
    return failure === null ? { ok: true } : { ok: false, error: failure.text };
  };

  private async armKillSwitch(protocol: string, port: number | null, split: SplitTunnel | null): Promise<void> {
    try {
      const bypassIps = await this.deps.invoke('get_api_bypass_ips');
      await this.deps.invoke('enable_kill_switch', {
        serverIp: this.s.selectedServer?.ip || this.s.status.server?.ip || '',
        serverPort: killSwitchPort(port, protocol),
        tunnelInterface: tunnelInterface(protocol),
        bypassIps: Array.isArray(bypassIps) ? bypassIps : null,
        allowSplitTunnel: split !== null,
      });
    } catch (e) {
      this.deps.log.error('Failed to enable kill switch:', e);
      this.write(KILL_SWITCH_KEY, 'false');
      this.set({ killSwitch: false, error: KILL_SWITCH_FAILED });
    }
  }

  // ---- disconnect ----

  disconnect = async (): Promise<void> => {
    const cancelling = this.connectBusy;
    let generation = this.generation;
    try {
      this.connection = null;
      const { status } = this.s;
      if (status.state === 'connected' && status.connected_since) {
        const since = Date.parse(status.connected_since);
        if (Number.isFinite(since)) {
          const duration = Math.max(0, Math.round((this.deps.timers.now() - since) / 1000));
          this.deps.track('disconnect_session', 'home', { duration_s: duration });
        }
      }
      this.userDisconnected = true;
      generation = ++this.generation;
      this.cancelReconnect();
      this.disconnectBusy = true;
      this.connectingSince = null;
      this.set({ isConnecting: false, isDisconnecting: true, error: null, notice: null });

      // A cancel leaves an armed kill switch armed: traffic stays blocked.
      if (!cancelling) {
        await this.deps.invoke('disable_kill_switch').catch((e) => this.deps.log.error('Failed to disable kill switch:', e));
      }
      await this.deps
        .invoke('disconnect_vpn')
        .catch((e) => this.deps.log.warn('disconnect IPC failed (cancel file already triggered cleanup):', e));
      this.setPoll(null);
      if (cancelling) await this.wait(CANCEL_SETTLE_MS);
      await this.refreshStatus();
    } catch (e) {
      this.set({ error: asText(e) ?? (e instanceof Error && e.message ? e.message : 'Disconnection failed') });
      await this.refreshStatus();
    } finally {
      this.disconnectBusy = false;
      // The cancelled connect leaves its flag to us; one started since is
      // its own and clears it itself.
      if (generation === this.generation) this.connectBusy = false;
      this.set({ isDisconnecting: false });
    }
  };

  // ---- reconnect ----

  private cancelReconnect(): void {
    this.clear(this.reconnectTimer);
    this.reconnectTimer = null;
    this.reconnectCount = 0;
  }

  private scheduleReconnect(): void {
    if (!this.s.autoReconnect || !this.s.selectedServer || this.disposed) return;
    if (this.reconnectCount >= MAX_RECONNECT_ATTEMPTS) {
      this.deps.log.warn('Auto-reconnect: max attempts reached, giving up');
      this.reconnectCount = 0;
      this.set({ error: RECONNECT_GAVE_UP });
      return;
    }
    const delay = reconnectDelayMs(this.reconnectCount);
    this.reconnectCount += 1;
    this.deps.log.info(`Auto-reconnect: attempt ${this.reconnectCount}/${MAX_RECONNECT_ATTEMPTS} in ${delay}ms`);
    this.clear(this.reconnectTimer);
    this.reconnectTimer = this.deps.timers.setTimeout(() => {
      this.reconnectTimer = null;
      const server = this.s.selectedServer;
      if (server) void this.connect(serverTextId(server), this.s.selectedProtocol);
    }, delay);
  }

  // ---- settings ----

  setError = (error: string | null): void => this.set({ error });

  setKillSwitch = (on: boolean): void => {
    this.write(KILL_SWITCH_KEY, on ? 'true' : 'false');
    this.set({ killSwitch: on });
    if (!on) {
      this.deps.invoke('disable_kill_switch').catch((e) => this.deps.log.error('Failed to disable kill switch:', e));
    } else if (isConnected(this.s)) {
      const c = this.connection;
      const protocol = c?.protocol ?? this.s.status.protocol ?? this.s.selectedProtocol;
      void this.armKillSwitch(protocol, c?.port ?? this.s.status.server_port, c?.split ?? null);
    }
  };

  setAutoReconnect = (on: boolean): void => {
    this.write(AUTO_RECONNECT_KEY, on ? 'true' : 'false');
    this.set({ autoReconnect: on });
    if (!on) this.cancelReconnect();
  };

  setSplitTunnel = (config: { mode?: unknown; apps?: unknown }): void => {
    const split = normaliseSplitTunnel(config);
    this.write(SPLIT_TUNNEL_KEY, JSON.stringify(split));
    this.set({ splitTunnel: split });
  };

  // ---- catalogue and choice ----

  fetchServers = async (checkRetired = true): Promise<Server[]> => {
    this.set({ serverError: null, isLoadingServers: true });
    try {
      const answer = await this.deps.invoke('get_servers');
      if (!Array.isArray(answer)) throw 'Invalid server list';
      const list = answer.filter(isServerRecord);
      this.set({ servers: list, isLoadingServers: false });
      if (checkRetired) void this.checkRetiredServer(list, this.s.status.state);
      return list;
    } catch (e) {
      this.deps.log.error('Failed to fetch servers:', e);
      this.set({ serverError: 'servers.loadFailed', isLoadingServers: false });
      return [];
    }
  };

  private selectServer(server: Server | null): void {
    this.write(SERVER_KEY, server ? JSON.stringify(server) : null);
    this.set({ selectedServer: server });
  }

  setSelectedServer = (server: Server | null): void => this.selectServer(server);

  setSelectedProtocol = (protocol: Protocol): void => {
    this.write(PROTOCOL_KEY, protocol);
    this.set({ selectedProtocol: protocol, bestServer: null, pingResults: {} });
    const selected = this.s.selectedServer;
    if (!selected) return;
    const id = serverTextId(selected);
    const fresh = this.s.servers.find((s) => serverTextId(s) === id) ?? selected;
    if (!supportsProtocol(fresh, protocol)) this.selectServer(null);
    else if (JSON.stringify(fresh) !== JSON.stringify(selected)) this.selectServer(fresh);
  };

  checkRetiredServer = async (list: readonly Server[], state: ConnectionState): Promise<void> => {
    const selected = this.s.selectedServer;
    if (!selected || list.length === 0 || state !== 'disconnected' || this.connectBusy) return;
    const id = serverTextId(selected);
    if (list.some((s) => serverTextId(s) === id)) return;
    let answer: unknown;
    try {
      answer = await this.deps.invoke('get_server_replacements');
    } catch (e) {
      this.deps.log.warn('Failed to fetch server replacements:', e);
      return;
    }
    const entries = (answer as { servers?: unknown } | null)?.servers;
    if (!Array.isArray(entries)) return;
    const entry = entries.find(
      (e): e is Record<string, unknown> => isServerRecord(e) && e.id !== undefined && e.id !== null && String(e.id) === id,
    );
    if (!entry || this.s.selectedServer !== selected) return;
    const wanted = entry.replaced_by === undefined || entry.replaced_by === null ? '' : String(entry.replaced_by);
    const replacement = pickReplacement(list, wanted, selected, this.s.selectedProtocol);
    if (replacement) {
      this.selectServer(replacement);
      this.set({ notice: { key: 'home.serverReplaced', vars: { old: placeName(selected), new: placeName(replacement) } } });
    } else if (entry.status === 'retired') {
      this.selectServer(null);
      this.set({ notice: { key: 'home.serverGone' } });
    }
  };

  pingAllServers = async (): Promise<void> => {
    if (this.s.isPinging) return;
    this.set({ isPinging: true });
    try {
      const protocol = this.s.selectedProtocol;
      const targets = this.s.servers.filter((s) => s.ip && supportsProtocol(s, protocol));
      if (targets.length === 0) return;
      const answer = await this.deps.invoke('ping_servers', { ips: targets.map((s) => s.ip) });
      const results: Record<string, number | null> = { ...this.s.pingResults };
      for (const r of Array.isArray(answer) ? answer : []) {
        if (!isServerRecord(r) || typeof (r as { ip?: unknown }).ip !== 'string') continue;
        const { ip, rtt_ms } = r as { ip: string; rtt_ms?: unknown };
        results[ip] = typeof rtt_ms === 'number' && Number.isFinite(rtt_ms) ? rtt_ms : null;
      }
      this.set({ pingResults: results, bestServer: pickBestServer(targets, results) });
    } catch (e) {
      this.deps.log.error('Ping failed:', e);
    } finally {
      this.set({ isPinging: false });
    }
  };
}
