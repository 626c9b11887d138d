import { describe, expect, test } from 'vitest';
import { CATALOGUES } from '../../src/i18n/catalogues';
import { translate } from '../../src/i18n/translate';
import type { Server } from '../../src/servers/server';
import { trayLabels } from '../../src/vpn/trayLabels';
import type { VpnState } from '../../src/vpn/vpnController';
import { INITIAL_STATUS, type VpnStatus } from '../../src/vpn/vpnStatus';

const HK: Server = { id: 1, country: 'Hong Kong', city: 'Hong Kong' };
const PARIS: Server = { id: 2, country: 'France', city: 'Paris' };

function state(patch: Partial<VpnState> = {}, status: Partial<VpnStatus> = {}): VpnState {
  return {
    isConnecting: false,
    isDisconnecting: false,
    selectedServer: null,
    ...patch,
    status: { ...INITIAL_STATUS, ...status },
  } as VpnState;
}

const labels = (lang: string, signedIn: boolean, s: VpnState) =>
  trayLabels((key, vars) => translate(CATALOGUES, lang, key, vars), lang, signedIn, s);

describe('tray labels', () => {
  test.each([
    ['signed out', false, state(), 'Not connected', 'Sign in', true],
    ['nothing chosen', true, state(), 'Not connected', 'Connect', true],
    ['a server chosen', true, state({ selectedServer: PARIS }), 'Not connected', 'Connect to Paris', true],
    ['connecting', true, state({ selectedServer: PARIS, isConnecting: true }), 'Connecting…', 'Cancel', true],
    ['connected', true, state({ selectedServer: PARIS }, { state: 'connected', server: HK }), 'Connected: Hong Kong', 'Disconnect', true],
    ['connected, no server known', true, state({}, { state: 'connected' }), 'Connected', 'Disconnect', true],
    ['connected, the chosen server named', true, state({ selectedServer: PARIS }, { state: 'connected' }), 'Connected: Paris', 'Disconnect', true],
    ['lost', true, state({ selectedServer: PARIS }, { state: 'error' }), 'Connection lost', 'Disconnect', true],
    ['blocked', true, state({ selectedServer: PARIS }, { kill_switch_active: true }), 'Not connected', 'Disconnect', true],
    ['disconnecting', true, state({ isDisconnecting: true }, { state: 'connected' }), 'Disconnecting…', 'Disconnect', false],
  ])('%s', (_, signedIn, s, status, toggle, enabled) => {
    expect(labels('en', signedIn, s)).toEqual({
      status,
      toggle,
      toggle_enabled: enabled,
      show: 'Open Corvane',
      quit: 'Quit',
      tooltip: `Corvane: ${status}`,
    });
  });

  test('the server is named in the interface language', () => {
    expect(labels('ru', true, state({ selectedServer: HK })).toggle).toBe(
      translate(CATALOGUES, 'ru', 'tray.connectTo', { server: 'Гонконг' }),
    );
  });
});
