// English country names the catalogue uses, to their ISO codes.
const ALIASES: Readonly<Record<string, string>> = {
  france: 'FR', germany: 'DE', netherlands: 'NL', uk: 'GB', 'united kingdom': 'GB', 'great britain': 'GB',
  usa: 'US', 'united states': 'US', canada: 'CA', mexico: 'MX', brazil: 'BR', iceland: 'IS', ireland: 'IE',
  portugal: 'PT', spain: 'ES', belgium: 'BE', switzerland: 'CH', italy: 'IT', austria: 'AT', norway: 'NO',
  sweden: 'SE', finland: 'FI', estonia: 'EE', latvia: 'LV', lithuania: 'LT', poland: 'PL', romania: 'RO',
  bulgaria: 'BG', turkey: 'TR', israel: 'IL', uae: 'AE', 'united arab emirates': 'AE', russia: 'RU',
  india: 'IN', thailand: 'TH', singapore: 'SG', 'hong kong': 'HK', 'south korea': 'KR', korea: 'KR',
  japan: 'JP', australia: 'AU', 'south africa': 'ZA', moldova: 'MD', 'new zealand': 'NZ', croatia: 'HR',
  china: 'CN', denmark: 'DK', 'czech republic': 'CZ', czechia: 'CZ', ukraine: 'UA', greece: 'GR',
  hungary: 'HU', argentina: 'AR', chile: 'CL', colombia: 'CO', taiwan: 'TW', serbia: 'RS', luxembourg: 'LU',
  kazakhstan: 'KZ', malaysia: 'MY', indonesia: 'ID', vietnam: 'VN', philippines: 'PH',
};

// Names people use rather than the formal ones the platform gives.
const OVERRIDES: Readonly<Record<string, Readonly<Record<string, string>>>> = {
  HK: { en: 'Hong Kong', fr: 'Hong Kong', es: 'Hong Kong', ru: 'Гонконг', zh: '香港' },
  US: { en: 'USA', ru: 'США' },
  GB: { en: 'UK' },
  AE: { en: 'UAE' },
  KR: { ru: 'Южная Корея' },
};

export function countryCode(name: string | null | undefined): string | null {
  const key = (name ?? '').trim().toLowerCase();
  return Object.hasOwn(ALIASES, key) ? ALIASES[key] : null;
}

const regionNames = new Map<string, Intl.DisplayNames | null>();

function regionName(code: string, lang: string): string | undefined {
  if (!regionNames.has(lang)) {
    let names: Intl.DisplayNames | null = null;
    try {
      names = new Intl.DisplayNames([lang], { type: 'region' });
    } catch {
      names = null;
    }
    regionNames.set(lang, names);
  }
  try {
    return regionNames.get(lang)?.of(code);
  } catch {
    return undefined;
  }
}

// A country (or a city named like one) in the interface's language.
export function countryLabel(name: string | null | undefined, lang: string): string {
  const shown = name ?? '';
  const code = countryCode(shown);
  if (!code) return shown;
  const override = OVERRIDES[code]?.[lang];
  if (override) return override;
  return regionName(code, lang) || shown;
}
