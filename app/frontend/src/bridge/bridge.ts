// The only seam between the page and the native shell. The shell injects
// `window.__CORVANE__` before any script of the page runs; everything the
// front end asks of the program or of its window goes through here.
//
// Contract of the injected object:
// - `invoke(command, args)` resolves with the command's JSON answer or
//   rejects with the error text as a plain string;
// - `listen(event, handler)` resolves with a function that stops listening;
// - `window` holds the shell's built-in operations on the calling window.

export type CommandArgs = Record<string, unknown>;
export type Unlisten = () => void;

export interface ShellWindow {
  minimize(): Promise<void>;
  close(): Promise<void>;
  startDragging(): Promise<void>;
  show(): Promise<void>;
  setFocus(): Promise<void>;
  isVisible(): Promise<boolean>;
  isMinimized(): Promise<boolean>;
  onFocusChanged(handler: (focused: boolean) => void): Promise<Unlisten>;
}

export interface ShellBridge {
  invoke(command: string, args: CommandArgs): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  window: ShellWindow;
}

declare global {
  interface Window {
    __CORVANE__?: ShellBridge;
  }
}

export const BRIDGE_MISSING = 'The Corvane shell bridge is not available';

// Looked up at every call, not at load: the shell may install it after
// this module was evaluated, and tests replace it per page.
function shell(): ShellBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__CORVANE__;
}

export function invoke(command: string, args: CommandArgs = {}): Promise<unknown> {
  const bridge = shell();
  if (!bridge) return Promise.reject(BRIDGE_MISSING);
  try {
    return bridge.invoke(command, args);
  } catch (e) {
    return Promise.reject(e);
  }
}

export function listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
  const bridge = shell();
  if (!bridge) return Promise.reject(BRIDGE_MISSING);
  return bridge.listen(event, handler);
}

function windowCall<T>(op: (w: ShellWindow) => Promise<T>): Promise<T> {
  const bridge = shell();
  if (!bridge) return Promise.reject(BRIDGE_MISSING);
  try {
    return op(bridge.window);
  } catch (e) {
    return Promise.reject(e);
  }
}

export const appWindow = {
  minimize: () => windowCall((w) => w.minimize()),
  close: () => windowCall((w) => w.close()),
  startDragging: () => windowCall((w) => w.startDragging()),
  show: () => windowCall((w) => w.show()),
  setFocus: () => windowCall((w) => w.setFocus()),
  isVisible: () => windowCall((w) => w.isVisible()),
  isMinimized: () => windowCall((w) => w.isMinimized()),
  onFocusChanged: (handler: (focused: boolean) => void) => windowCall((w) => w.onFocusChanged(handler)),
};
