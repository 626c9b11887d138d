export const LANGUAGES = [
  { code: 'en', name: 'English', nativeName: 'English' },
  { code: 'fr', name: 'French', nativeName: 'Français' },
  { code: 'es', name: 'Spanish', nativeName: 'Español' },
  { code: 'ru', name: 'Russian', nativeName: 'Русский' },
  { code: 'zh', name: 'Chinese', nativeName: '中文' },
] as const;

export type LangCode = (typeof LANGUAGES)[number]['code'];

export function isLangCode(value: unknown): value is LangCode {
  return typeof value === 'string' && LANGUAGES.some((l) => l.code === value);
}

// The stored choice wins; else the web view's language when it is one of
// ours; else English.
export function resolveLanguage(stored: string | null, webViewLanguage: string | undefined): LangCode {
  if (isLangCode(stored)) return stored;
  const prefix = (webViewLanguage ?? '').slice(0, 2).toLowerCase();
  return isLangCode(prefix) ? prefix : 'en';
}
