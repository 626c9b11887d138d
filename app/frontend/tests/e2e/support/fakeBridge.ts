// A stand-in for the object the native shell injects, installed by an init
// script before the page's own scripts run. It behaves like the real one:
// answers are JSON copies, rejections are plain strings, unknown commands
// are refused as the shell refuses them, and the window built-ins keep a
// small window state. Every call is reported to the test through a binding.

export interface FakeAnswer {
  value?: unknown;
  error?: string;
  // Answer after this many milliseconds of the page's clock.
  delayMs?: number;
  // Answer only when the test calls release().
  hold?: boolean;
}

// A list answers successive calls in turn; its last entry repeats.
export type FakeScript = Record<string, FakeAnswer | FakeAnswer[]>;

export interface FakeBridgeConfig {
  answers: FakeScript;
  startHidden?: boolean;
  visible?: boolean;
  minimized?: boolean;
}

export interface CallRecord {
  kind: 'invoke' | 'window' | 'listen' | 'csp';
  name: string;
  args?: unknown;
}

export function installFakeBridge(config: FakeBridgeConfig): void {
  type Handler = (payload: unknown) => void;
  const w = window as unknown as Record<string, unknown> & Window;
  const report = (record: CallRecord) => {
    const binding = w.__bridgeLog as ((r: CallRecord) => Promise<void>) | undefined;
    void binding?.(record);
  };

  const COMMANDS = new Set([
    'connect_vpn', 'disconnect_vpn', 'get_vpn_status', 'check_service', 'get_servers',
    'get_server_replacements', 'ping_servers', 'enable_kill_switch', 'disable_kill_switch',
    'get_api_bypass_ips', 'list_running_apps', 'login', 'register', 'logout', 'get_auth_status',
    'get_app_config', 'get_api_base_url', 'get_website_url', 'open_url', 'check_update',
    'track_events', 'verify_login_2fa', 'verify_backup_code', 'enable_2fa', 'verify_2fa',
    'disable_2fa', 'google_login', 'get_account_info', 'update_alert_email',
    'resend_confirmation_email', 'show_main_window', 'reveal_main_window', 'update_tray',
    'get_autostart', 'set_autostart', 'get_diagnostics',
  ]);
  const DEFAULTS: Record<string, unknown> = {
    get_auth_status: false,
    get_account_info: {
      email: 'user@corvane.test',
      email_verified: true,
      confirmed: true,
      is_2fa_enabled: false,
      alert_email: false,
    },
    get_website_url: 'https://corvane.test',
    // A running service without a tunnel.
    check_service: true,
    get_vpn_status: {
      state: 'disconnected',
      server: null,
      protocol: null,
      connected_since: null,
      bytes_sent: null,
      bytes_received: null,
      ip_address: null,
      server_port: null,
      kill_switch_active: false,
      error_message: null,
    },
  };

  const script: Record<string, FakeAnswer[]> = {};
  const setScript = (name: string, answer: FakeAnswer | FakeAnswer[]) => {
    script[name] = Array.isArray(answer) ? [...answer] : [answer];
  };
  for (const [name, answer] of Object.entries(config.answers)) setScript(name, answer);

  const held: Record<string, Array<(answer: FakeAnswer) => void>> = {};
  const listeners: Record<string, Set<Handler>> = {};
  const focusHandlers = new Set<(focused: boolean) => void>();
  const state = {
    startHidden: config.startHidden ?? false,
    visible: config.visible ?? false,
    minimized: config.minimized ?? false,
    focused: false,
  };

  const setFocused = (focused: boolean) => {
    if (state.focused === focused) return;
    state.focused = focused;
    for (const h of focusHandlers) h(focused);
  };

  const nextAnswer = (name: string): FakeAnswer => {
    const list = script[name];
    if (list && list.length > 0) return list.length > 1 ? list.shift()! : list[0];
    if (!COMMANDS.has(name)) return { error: `Command ${name} not found` };
    return { value: Object.hasOwn(DEFAULTS, name) ? DEFAULTS[name] : null };
  };

  // What the shell itself does for the window commands.
  const windowEffects = (name: string) => {
    if (name === 'show_main_window' && !state.startHidden) {
      state.visible = true;
      setFocused(true);
    }
    if (name === 'reveal_main_window') {
      state.startHidden = false;
      state.visible = true;
      state.minimized = false;
      setFocused(true);
    }
  };

  const settle = (name: string, answer: FakeAnswer): Promise<unknown> =>
    new Promise((resolve, reject) => {
      const finish = (a: FakeAnswer) => {
        if (a.error !== undefined) {
          reject(a.error);
          return;
        }
        windowEffects(name);
        resolve(a.value === undefined ? null : JSON.parse(JSON.stringify(a.value)));
      };
      if (answer.hold) (held[name] ??= []).push(finish);
      else if (answer.delayMs) window.setTimeout(() => finish(answer), answer.delayMs);
      else queueMicrotask(() => finish(answer));
    });

  const windowOp = <T>(name: string, effect: () => T): Promise<T> => {
    report({ kind: 'window', name });
    return Promise.resolve(effect());
  };

  w.__CORVANE__ = {
    invoke(name: string, args: Record<string, unknown>) {
      const copy = JSON.parse(JSON.stringify(args ?? {}));
      report({ kind: 'invoke', name, args: copy });
      return settle(name, nextAnswer(name));
    },
    listen(event: string, handler: Handler) {
      report({ kind: 'listen', name: event });
      (listeners[event] ??= new Set()).add(handler);
      return Promise.resolve(() => listeners[event]?.delete(handler));
    },
    window: {
      minimize: () => windowOp('minimize', () => {
        state.minimized = true;
        setFocused(false);
      }),
      close: () => windowOp('close', () => {
        state.visible = false;
        setFocused(false);
      }),
      startDragging: () => windowOp('startDragging', () => undefined),
      show: () => windowOp('show', () => {
        state.visible = true;
      }),
      setFocus: () => windowOp('setFocus', () => setFocused(true)),
      isVisible: () => windowOp('isVisible', () => state.visible),
      isMinimized: () => windowOp('isMinimized', () => state.minimized),
      onFocusChanged: (handler: (focused: boolean) => void) =>
        windowOp('onFocusChanged', () => {
          focusHandlers.add(handler);
          return () => focusHandlers.delete(handler);
        }),
    },
  };

  w.__fakeBridge = {
    state,
    script: setScript,
    release(name: string, answer: FakeAnswer = { value: null }) {
      const waiting = held[name]?.shift();
      if (!waiting) throw new Error(`no held call of ${name}`);
      waiting(answer);
    },
    emit(event: string, payload: unknown = null) {
      for (const h of listeners[event] ?? []) h(payload);
    },
    setFocused,
  };

  document.addEventListener('securitypolicyviolation', (e) => {
    report({ kind: 'csp', name: e.violatedDirective, args: e.blockedURI });
  });
}
