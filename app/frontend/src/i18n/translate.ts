export type Catalogue = Readonly<Record<string, string>>;
export type TextVars = Readonly<Record<string, string | number>>;
export type Translate = (key: string, vars?: TextVars) => string;

const PLACEHOLDER = /\{(\w+)\}/g;
const pluralRules = new Map<string, Intl.PluralRules>();

function pluralCategory(lang: string, n: number): string {
  let rules = pluralRules.get(lang);
  if (!rules) {
    rules = new Intl.PluralRules(lang);
    pluralRules.set(lang, rules);
  }
  return rules.select(n);
}

// A plural form is stored under "key#category"; the base key holds the
// general form. Lookup falls back to English, then to the key itself.
export function translate(
  catalogues: Readonly<Record<string, Catalogue>>,
  lang: string,
  key: string,
  vars?: TextVars,
): string {
  const current = catalogues[lang] ?? catalogues.en ?? {};
  let text: string | undefined;
  const n = vars?.n;
  if (typeof n === 'number') {
    text = current[`${key}#${pluralCategory(lang, n)}`];
  }
  text ??= current[key] ?? catalogues.en?.[key] ?? key;
  if (!vars) return text;
  // One pass, so a value that itself holds "{name}" is shown as it is.
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    Object.hasOwn(vars, name) ? String(vars[name]) : whole,
  );
}
