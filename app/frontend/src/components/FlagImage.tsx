import type { SyntheticEvent } from 'react';
import { flagUrl, GLOBE_FLAG } from '../servers/flags';

// A flag that fails to load becomes the globe, once: the globe itself
// failing is left alone.
function fallBackToGlobe(e: SyntheticEvent<HTMLImageElement>): void {
  const img = e.currentTarget;
  if (img.getAttribute('src') !== GLOBE_FLAG) img.src = GLOBE_FLAG;
}

export function FlagImage({ country, size = 28 }: { country: string | null | undefined; size?: number }) {
  return (
    <img className="flag" src={flagUrl(country)} width={size} height={size} alt="" onError={fallBackToGlobe} />
  );
}
