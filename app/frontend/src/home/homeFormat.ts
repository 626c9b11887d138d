const two = (n: number) => String(n).padStart(2, '0');

function parts(since: string | null, now: number): [number, number, number] | null {
  if (!since) return null;
  const start = Date.parse(since);
  if (!Number.isFinite(start)) return null;
  const seconds = Math.max(0, Math.floor((now - start) / 1000));
  return [Math.floor(seconds / 3600), Math.floor(seconds / 60) % 60, seconds % 60];
}

// "01h 02m 03s"; hours are not capped.
export function classicDuration(since: string | null, now: number): string {
  const p = parts(since, now);
  return p ? `${two(p[0])}h ${two(p[1])}m ${two(p[2])}s` : '';
}

// "01:02:03".
export function globeDuration(since: string | null, now: number): string {
  const p = parts(since, now);
  return p ? p.map(two).join(':') : '';
}

export function formatSpeed(bytesPerSecond: number): string {
  if (bytesPerSecond < 1024) return `${Math.round(bytesPerSecond)} B/s`;
  if (bytesPerSecond < 1024 * 1024) return `${(bytesPerSecond / 1024).toFixed(1)} KB/s`;
  return `${(bytesPerSecond / 1048576).toFixed(1)} MB/s`;
}
