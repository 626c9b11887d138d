import type { Translate } from '../i18n/translate';
import { countryLabel } from '../servers/countryLabel';
import { placeName } from '../servers/server';
import { needsDisconnect, type VpnState } from './vpnController';

export interface TrayLabels {
  status: string;
  toggle: string;
  toggle_enabled: boolean;
  show: string;
  quit: string;
  tooltip: string;
}

export function isDisconnecting(s: VpnState): boolean {
  return s.isDisconnecting || s.status.state === 'disconnecting';
}

export function isConnectingNow(s: VpnState): boolean {
  return s.isConnecting || s.status.state === 'connecting';
}

// The tray menu's texts for the state the user sees.
export function trayLabels(t: Translate, lang: string, signedIn: boolean, s: VpnState): TrayLabels {
  const statusPlace = placeName(s.status.server) || placeName(s.selectedServer);
  const statusServer = statusPlace ? countryLabel(statusPlace, lang) : '';
  const selectedPlace = placeName(s.selectedServer);

  let status: string;
  if (isDisconnecting(s)) status = t('tray.disconnecting');
  else if (isConnectingNow(s)) status = t('tray.connecting');
  else if (s.status.state === 'connected') status = statusServer ? t('tray.connectedTo', { server: statusServer }) : t('tray.connected');
  else if (s.status.state === 'error') status = t('tray.lost');
  else status = t('tray.disconnected');

  let toggle: string;
  if (!signedIn) toggle = t('tray.signIn');
  else if (s.isConnecting) toggle = t('tray.cancel');
  else if (needsDisconnect(s)) toggle = t('tray.disconnect');
  else if (s.selectedServer) toggle = t('tray.connectTo', { server: countryLabel(selectedPlace, lang) });
  else toggle = t('tray.connect');

  return {
    status,
    toggle,
    toggle_enabled: !isDisconnecting(s),
    show: t('tray.show'),
    quit: t('tray.quit'),
    tooltip: `Corvane: ${status}`,
  };
}
