import { invokeCmd } from '../bridge/invokeCmd';

declare const __CORVANE_API_BASE_URL__: string;

export const GLOBE_FLAG = '/assets/flags/Globe.png';

// Countries whose flag ships with the front end.
const BUILT_IN = new Set([
  'USA', 'France', 'Japan', 'Germany', 'Brazil', 'India', 'Croatia', 'Finland', 'Italy', 'Poland',
  'Hong Kong', 'Portugal', 'Sweden', 'Switzerland', 'Australia', 'Austria', 'Belgium', 'Bulgaria', 'China',
  'Iceland', 'Ireland', 'Israel', 'Latvia', 'Lithuania', 'Norway', 'Russia', 'Netherlands', 'Singapore',
  'Spain', 'UK', 'Canada', 'Thailand', 'Romania', 'Turkey', 'South Korea', 'South Africa', 'New Zealand',
  'Mexico', 'UAE', 'Estonia', 'Moldova',
]);
const FILE_NAMES: Readonly<Record<string, string>> = { 'South Korea': 'Korea' };

let apiBase = __CORVANE_API_BASE_URL__;
let apiBaseAsked = false;
const baseListeners = new Set<() => void>();

// Asked once per page load; until it answers (or when it fails) the
// built-in address stands.
export function loadApiBaseUrl(): void {
  if (apiBaseAsked) return;
  apiBaseAsked = true;
  invokeCmd('get_api_base_url')
    .then((url) => {
      if (typeof url !== 'string' || url.trim() === '') return;
      apiBase = url.trim().replace(/\/+$/, '');
      for (const l of baseListeners) l();
    })
    .catch(() => undefined);
}

export function apiBaseUrl(): string {
  return apiBase;
}

export function onApiBaseUrl(listener: () => void): () => void {
  baseListeners.add(listener);
  return () => baseListeners.delete(listener);
}

export function flagUrlFor(country: string | null | undefined, base: string): string {
  if (!country) return GLOBE_FLAG;
  if (BUILT_IN.has(country)) return `/assets/flags/${FILE_NAMES[country] ?? country.replace(/ /g, '')}R.png`;
  return `${base}/static/flags/${encodeURIComponent(country)}R.png`;
}

