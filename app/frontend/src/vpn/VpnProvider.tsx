import { createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from 'react';
import { invokeCmd } from '../bridge/invokeCmd';
import { browserStore } from '../storage/browserStore';
import { trackEvent } from '../usage/usageEvents';
import { isConnected, needsDisconnect, VpnController, type VpnState } from './vpnController';

export interface VpnValue extends VpnState {
  isConnected: boolean;
  needsDisconnect: boolean;
  connect: VpnController['connect'];
  disconnect: VpnController['disconnect'];
  refreshStatus: VpnController['refreshStatus'];
  setError: VpnController['setError'];
  setKillSwitch: VpnController['setKillSwitch'];
  setAutoReconnect: VpnController['setAutoReconnect'];
  setSplitTunnel: VpnController['setSplitTunnel'];
  fetchServers: () => Promise<VpnState['servers']>;
  setSelectedServer: VpnController['setSelectedServer'];
  setSelectedProtocol: VpnController['setSelectedProtocol'];
  pingAllServers: VpnController['pingAllServers'];
  checkRetiredServer: VpnController['checkRetiredServer'];
}

const VpnContext = createContext<VpnValue | null>(null);

function pageController(): VpnController {
  return new VpnController({
    invoke: (command, args) => invokeCmd(command, args),
    timers: {
      setTimeout: (fn, ms) => window.setTimeout(fn, ms),
      clearTimeout: (handle) => window.clearTimeout(handle as number),
      now: () => Date.now(),
    },
    store: browserStore,
    track: (event, screen, props) => trackEvent(event, screen, props),
    log: console,
  });
}

// One controller per page load, signed in or not.
export function VpnProvider({ children }: { children: ReactNode }) {
  const [controller] = useState(pageController);
  useEffect(() => {
    controller.start();
  }, [controller]);
  useEffect(() => () => controller.dispose(), [controller]);

  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  const value = useMemo<VpnValue>(
    () => ({
      ...state,
      isConnected: isConnected(state),
      needsDisconnect: needsDisconnect(state),
      connect: controller.connect,
      disconnect: controller.disconnect,
      refreshStatus: controller.refreshStatus,
      setError: controller.setError,
      setKillSwitch: controller.setKillSwitch,
      setAutoReconnect: controller.setAutoReconnect,
      setSplitTunnel: controller.setSplitTunnel,
      fetchServers: () => controller.fetchServers(),
      setSelectedServer: controller.setSelectedServer,
      setSelectedProtocol: controller.setSelectedProtocol,
      pingAllServers: controller.pingAllServers,
      checkRetiredServer: controller.checkRetiredServer,
    }),
    [state, controller],
  );
  return <VpnContext.Provider value={value}>{children}</VpnContext.Provider>;
}

export function useVpn(): VpnValue {
  const value = useContext(VpnContext);
  if (!value) throw new Error('useVpn must be used within a VpnProvider');
  return value;
}
