import type { Server } from './server';

// Milliseconds one full load costs against a server's round-trip time.
const LOAD_PENALTY_MS = 150;
const LOAD_CAP = 1.5;
const UNKNOWN_LOAD = 0.5;

export type PingResults = Readonly<Record<string, number | null>>;

export function serverScore(rttMs: number, load: unknown): number {
  const l = typeof load === 'number' && load >= 0 ? Math.min(load, LOAD_CAP) : UNKNOWN_LOAD;
  return rttMs + LOAD_PENALTY_MS * l;
}

// The lowest score among the servers that answered; the earlier one in
// catalogue order wins a tie.
export function pickBestServer(servers: readonly Server[], results: PingResults): Server | null {
  let best: Server | null = null;
  let bestScore = Infinity;
  for (const server of servers) {
    const rtt = server.ip ? results[server.ip] : undefined;
    if (typeof rtt !== 'number' || !Number.isFinite(rtt)) continue;
    const score = serverScore(rtt, server.load);
    if (score < bestScore) {
      best = server;
      bestScore = score;
    }
  }
  return best;
}
