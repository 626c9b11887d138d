// A small catalogue and the statuses the fake service answers with.
export const PARIS = { id: 11, ip: '198.51.100.11', country: 'France', city: 'Paris', load: 0.2, wg: true, xray: true, shadowsocks: true, new: false };
export const PARIS_B = { id: 12, ip: '198.51.100.12', country: 'France', city: 'Paris', load: 0.6, wg: true, xray: true, shadowsocks: false, new: false };
export const LYON = { id: 13, ip: '198.51.100.13', country: 'France', city: 'Lyon', load: 0.9, wg: true, xray: false, shadowsocks: true, new: true };
export const FRANKFURT = { id: 21, ip: '198.51.100.21', country: 'Germany', city: 'Frankfurt', load: 0.05, wg: true, xray: true, shadowsocks: true, new: false };
export const TOKYO = { vps_id: 'jp-1', id: 31, ip: '198.51.100.31', country: 'Japan', city: 'Tokyo', wg: false, xray: true, shadowsocks: true, new: false };
export const CATALOGUE = [PARIS, PARIS_B, LYON, FRANKFURT, TOKYO];

export function status(state: string, extra: Record<string, unknown> = {}) {
  return {
    state,
    server: null,
    protocol: null,
    connected_since: null,
    bytes_sent: null,
    bytes_received: null,
    ip_address: null,
    server_port: null,
    kill_switch_active: false,
    error_message: null,
    ...extra,
  };
}

export const signedInWith = (server: unknown, more: Record<string, string> = {}) => ({
  corvane_server: JSON.stringify(server),
  ...more,
});
