// A server of the catalogue as the front end reads it (`get_servers`).
export interface Server {
  id?: number | string | null;
  vps_id?: number | string | null;
  ip?: string | null;
  country?: string | null;
  city?: string | null;
  load?: number | null;
  new?: boolean | null;
  wg?: boolean | null;
  xray?: boolean | null;
  shadowsocks?: boolean | null;
  ovpn?: boolean | null;
  lat?: unknown;
  lon?: unknown;
}

export type Protocol = 'wireguard' | 'xray' | 'shadowsocks';

export const PROTOCOLS: ReadonlyArray<{ key: Protocol; name: string; tab: string }> = [
  { key: 'wireguard', name: 'WireGuard', tab: 'WireGuard' },
  { key: 'xray', name: 'Xray (VLESS)', tab: 'Xray' },
  { key: 'shadowsocks', name: 'Shadowsocks', tab: 'Shadowsocks' },
];

export function isProtocol(value: unknown): value is Protocol {
  return typeof value === 'string' && PROTOCOLS.some((p) => p.key === value);
}

// The text id: `vps_id` when present, else `id`.
export function serverTextId(server: Server | null | undefined): string {
  if (!server) return '';
  const id = server.vps_id ?? server.id;
  return id === undefined || id === null ? '' : String(id);
}

export function supportsProtocol(server: Server | null | undefined, protocol: string): boolean {
  if (!server) return false;
  switch (protocol) {
    case 'wireguard':
      return Boolean(server.wg);
    case 'xray':
      return Boolean(server.xray);
    case 'shadowsocks':
      return Boolean(server.shadowsocks);
    case 'openvpn':
      return Boolean(server.ovpn);
    default:
      return true;
  }
}

// What screens and notices call a server: its city, else its country.
export function placeName(server: Server | null | undefined): string {
  return server?.city || server?.country || '';
}

export function isServerRecord(value: unknown): value is Server {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}
