import { describe, expect, test } from 'vitest';
import { CATALOGUES } from '../../src/i18n/catalogues';
import { resolveLanguage } from '../../src/i18n/languages';
import { translate } from '../../src/i18n/translate';

describe('plural forms', () => {
  test.each([
    ['en', 1, '1 server'],
    ['en', 0, '0 servers'],
    ['en', 2, '2 servers'],
    ['ru', 1, '1 сервер'],
    ['ru', 3, '3 сервера'],
    ['ru', 5, '5 серверов'],
    ['ru', 21, '21 сервер'],
    ['zh', 1, '1 台服务器'],
  ])('servers.count in %s with n=%i', (lang, n, text) => {
    expect(translate(CATALOGUES, lang, 'servers.count', { n })).toBe(text);
  });

  test('a language without the plural form uses its own general form, not English', () => {
    expect(translate(CATALOGUES, 'fr', 'servers.countries', { n: 1 })).toBe('1 pays');
    expect(translate(CATALOGUES, 'ru', 'login.attemptsRemaining', { n: 1 })).toBe('Осталось попыток: 1');
  });
});

describe('fallbacks and placeholders', () => {
  const catalogues = { en: { only: 'English only', hello: 'Hello {name}' }, fr: { hello: 'Bonjour {name}' } };

  test('a key missing in the language shows English, missing everywhere shows the key', () => {
    expect(translate(catalogues, 'fr', 'only')).toBe('English only');
    expect(translate(catalogues, 'fr', 'nowhere.key')).toBe('nowhere.key');
    expect(translate(catalogues, 'de', 'hello', { name: 'Ana' })).toBe('Hello Ana');
  });

  test('every placeholder is replaced once; a value is never read as a placeholder', () => {
    const cat = { en: { twice: '{n} of {n} by {who}', keep: '{unknown} stays' } };
    expect(translate(cat, 'en', 'twice', { n: 2, who: '{n}' })).toBe('2 of 2 by {n}');
    expect(translate(cat, 'en', 'keep', { n: 1 })).toBe('{unknown} stays');
  });
});

describe('current language', () => {
  test.each([
    ['ru', 'en-US', 'ru'],
    ['de', 'fr-FR', 'fr'],
    [null, 'ZH-cn', 'zh'],
    [null, 'pt-BR', 'en'],
    ['', undefined, 'en'],
  ])('stored %j with the web view in %j → %s', (stored, webView, lang) => {
    expect(resolveLanguage(stored, webView)).toBe(lang);
  });
});
