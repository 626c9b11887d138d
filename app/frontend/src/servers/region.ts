import type { Protocol } from './server';
import { CAPITALS, TIME_ZONE_COUNTRY } from './regionTables';

export interface RegionHints {
  timeZone(): string | undefined;
  languages(): readonly string[];
}

// A language tag such as "ru-RU" or "fil_PH": its two-letter region.
const TAG_REGION = /^[a-z]{2,3}[-_]([A-Za-z]{2})\b/;

export const browserRegionHints: RegionHints = {
  timeZone: () => Intl.DateTimeFormat().resolvedOptions().timeZone,
  languages: () => {
    if (navigator.languages && navigator.languages.length > 0) return navigator.languages;
    return navigator.language ? [navigator.language] : [];
  },
};

// The user's country as an ISO code: by the local time zone, else by the
// first preferred language whose region we know.
export function detectHomeCountry(hints: RegionHints = browserRegionHints): string | null {
  const zone = hints.timeZone();
  const byZone = zone ? TIME_ZONE_COUNTRY.get(zone) : undefined;
  if (byZone) return byZone;
  for (const tag of hints.languages()) {
    const region = TAG_REGION.exec(tag)?.[1]?.toUpperCase();
    if (region && Object.hasOwn(CAPITALS, region)) return region;
  }
  return null;
}

// Where plain tunnels are commonly blocked, the censorship-resistant one.
const XRAY_FIRST = new Set(['RU', 'CN', 'IR', 'TM', 'BY']);

export function defaultProtocolFor(code: string | null): Protocol {
  return code !== null && XRAY_FIRST.has(code) ? 'xray' : 'wireguard';
}

export function defaultProtocol(hints: RegionHints = browserRegionHints): Protocol {
  try {
    return defaultProtocolFor(detectHomeCountry(hints));
  } catch {
    return 'wireguard';
  }
}
