import { describe, expect, test } from 'vitest';
import { CATALOGUES } from '../../src/i18n/catalogues';
import { LANGUAGES } from '../../src/i18n/languages';

const base = (key: string) => key.split('#')[0];
const placeholders = (text: string) => [...new Set(text.match(/\{\w+\}/g) ?? [])].sort();
const variants = (lang: keyof typeof CATALOGUES) => Object.keys(CATALOGUES[lang]).filter((k) => k.includes('#')).sort();

describe('text catalogues', () => {
  test('English has 238 keys, 4 of them plural forms', () => {
    expect(Object.keys(CATALOGUES.en)).toHaveLength(238);
    expect(variants('en')).toHaveLength(4);
  });

  test.each(LANGUAGES.map((l) => l.code))('%s holds every general key of English with the same placeholders', (lang) => {
    const catalogue = CATALOGUES[lang];
    const general = (c: Record<string, string>) => Object.keys(c).filter((k) => !k.includes('#')).sort();
    expect(general(catalogue)).toEqual(general(CATALOGUES.en));
    for (const [key, text] of Object.entries(catalogue)) {
      expect(text.trim(), key).not.toBe('');
      expect(placeholders(text), key).toEqual(placeholders(CATALOGUES.en[base(key)]));
    }
  });

  test.each(LANGUAGES.map((l) => l.code))('%s has plural forms only of its own categories', (lang) => {
    const categories = new Intl.PluralRules(lang).resolvedOptions().pluralCategories;
    for (const key of variants(lang)) {
      expect(categories, key).toContain(key.split('#')[1]);
    }
  });

  test('the plural forms each language carries', () => {
    expect(variants('fr')).toEqual(['login.attemptsRemaining#one', 'servers.count#one', 'settings.splitApps#one']);
    expect(variants('es')).toEqual(variants('en'));
    expect(variants('ru')).toEqual([
      'servers.count#few',
      'servers.count#one',
      'servers.countries#few',
      'servers.countries#one',
    ]);
    expect(variants('zh')).toEqual([]);
  });
});
