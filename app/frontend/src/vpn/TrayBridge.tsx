import { useEffect, useMemo, useRef } from 'react';
import { useNavigate } from 'react-router';
import { listen } from '../bridge/bridge';
import { invokeCmd } from '../bridge/invokeCmd';
import { useAuth } from '../auth/AuthProvider';
import { useI18n } from '../i18n/I18nProvider';
import { serverTextId } from '../servers/server';
import { isDisconnecting, trayLabels } from './trayLabels';
import { useVpn } from './VpnProvider';

export const TRAY_TOGGLE_EVENT = 'tray-toggle';

// Mirrors the connection into the tray menu and runs its toggle item.
export function TrayBridge() {
  const { t, lang } = useI18n();
  const { isAuthenticated } = useAuth();
  const vpn = useVpn();
  const navigate = useNavigate();

  const labels = useMemo(() => trayLabels(t, lang, isAuthenticated, vpn), [t, lang, isAuthenticated, vpn]);
  const labelsKey = JSON.stringify(labels);
  useEffect(() => {
    invokeCmd('update_tray', { labels: JSON.parse(labelsKey) }).catch(() => undefined);
  }, [labelsKey]);

  const latest = useRef({ vpn, isAuthenticated, navigate });
  latest.current = { vpn, isAuthenticated, navigate };

  useEffect(() => {
    const onToggle = () => {
      const { vpn: v, isAuthenticated: signedIn, navigate: go } = latest.current;
      if (isDisconnecting(v)) return;
      const showWindow = () => invokeCmd('show_main_window').catch(() => undefined);
      if (!signedIn) {
        void showWindow();
        go('/login');
      } else if (v.needsDisconnect) {
        void v.disconnect();
      } else if (v.selectedServer) {
        void v.connect(serverTextId(v.selectedServer), v.selectedProtocol);
      } else {
        void showWindow();
        go('/servers');
      }
    };
    let gone = false;
    let unlisten: (() => void) | null = null;
    listen(TRAY_TOGGLE_EVENT, onToggle)
      .then((stop) => {
        if (gone) stop();
        else unlisten = stop;
      })
      .catch(() => undefined);
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);

  return null;
}
