import { useI18n } from '../../i18n/I18nProvider';

export function loadColour(load: number): string {
  if (load < 0.5) return '#34D399';
  if (load < 0.8) return '#FBBF24';
  return '#FB7185';
}

export function latencyColour(ms: number): string {
  if (ms < 50) return '#22c55e';
  if (ms < 100) return '#84cc16';
  if (ms < 200) return '#eab308';
  return '#ef4444';
}

export function LoadBar({ load }: { load: unknown }) {
  const { t } = useI18n();
  if (typeof load !== 'number' || !(load >= 0)) return null;
  const pct = Math.round(Math.min(load, 1) * 100);
  return (
    <span className="load-bar" title={t('servers.load', { pct })}>
      <span className="load-fill" style={{ width: `${Math.max(pct, 8)}%`, background: loadColour(load) }} />
    </span>
  );
}

export function LatencyBadge({ ms }: { ms: number | null | undefined }) {
  if (typeof ms !== 'number') return null;
  return (
    <span className="latency" style={{ color: latencyColour(ms) }}>
      {ms}ms
    </span>
  );
}
