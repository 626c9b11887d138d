import { useSyncExternalStore, type SyntheticEvent } from 'react';
import { apiBaseUrl, flagUrlFor, GLOBE_FLAG, onApiBaseUrl } from '../servers/flags';

// A flag that fails to load becomes the globe, once: the globe itself
// failing is left alone.
function fallBackToGlobe(e: SyntheticEvent<HTMLImageElement>): void {
  const img = e.currentTarget;
  if (img.getAttribute('src') !== GLOBE_FLAG) img.src = GLOBE_FLAG;
}

export function FlagImage({ country, size = 28 }: { country: string | null | undefined; size?: number }) {
  const base = useSyncExternalStore(onApiBaseUrl, apiBaseUrl);
  return (
    <img className="flag" src={flagUrlFor(country, base)} width={size} height={size} alt="" onError={fallBackToGlobe} />
  );
}
