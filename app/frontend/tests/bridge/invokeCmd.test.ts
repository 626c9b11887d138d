import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { BRIDGE_MISSING } from '../../src/bridge/bridge';
import { invokeCmd, SESSION_EXPIRED_EVENT } from '../../src/bridge/invokeCmd';

let expiries = 0;
let calls: Array<[string, unknown]> = [];

function installBridge(answer: (command: string) => Promise<unknown>) {
  const target = new EventTarget();
  target.addEventListener(SESSION_EXPIRED_EVENT, () => expiries++);
  Object.assign(target, {
    __CORVANE__: {
      invoke: (command: string, args: unknown) => {
        calls.push([command, args]);
        return answer(command);
      },
    },
  });
  (globalThis as { window?: unknown }).window = target;
}

beforeEach(() => {
  expiries = 0;
  calls = [];
});
afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe('invokeCmd', () => {
  test('passes the call on unchanged and returns the answer', async () => {
    installBridge(async () => ({ access_token: '<token>' }));
    await expect(invokeCmd('login', { email: 'a@b.test', password: 'p' })).resolves.toEqual({ access_token: '<token>' });
    expect(calls).toEqual([['login', { email: 'a@b.test', password: 'p' }]]);
  });

  test.each([
    ['SESSION_EXPIRED: Your session has expired. Please sign in again.', 1],
    ['SESSION_EXPIRED', 1],
    ['Network error: SESSION_EXPIRED', 0],
    ['session_expired: lower case', 0],
  ])('rejection %j is rethrown unchanged, announcing an expiry %i time(s)', async (text, count) => {
    installBridge(() => Promise.reject(text));
    await expect(invokeCmd('get_account_info')).rejects.toBe(text);
    expect(expiries).toBe(count);
  });

  test('a rejection that is not a text is rethrown as it is and announces nothing', async () => {
    const failure = new Error('SESSION_EXPIRED');
    installBridge(() => Promise.reject(failure));
    await expect(invokeCmd('get_servers')).rejects.toBe(failure);
    expect(expiries).toBe(0);
  });

  test('without the shell bridge every call is refused with a text', async () => {
    (globalThis as { window?: unknown }).window = new EventTarget();
    await expect(invokeCmd('get_auth_status')).rejects.toBe(BRIDGE_MISSING);
  });
});
