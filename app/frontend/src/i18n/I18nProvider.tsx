import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { readSetting, writeSetting } from '../storage/localSettings';
import { CATALOGUES } from './catalogues';
import { LANGUAGES, isLangCode, resolveLanguage, type LangCode } from './languages';
import { translate, type Translate } from './translate';

export const LANG_KEY = 'corvane_lang';

export interface I18nValue {
  t: Translate;
  lang: LangCode;
  setLang: (code: string) => void;
  languages: typeof LANGUAGES;
}

const I18nContext = createContext<I18nValue | null>(null);

export function I18nProvider({ children }: { children: ReactNode }) {
  const [lang, setLangState] = useState<LangCode>(() =>
    resolveLanguage(readSetting(LANG_KEY), typeof navigator === 'undefined' ? undefined : navigator.language),
  );

  useEffect(() => {
    document.documentElement.lang = lang;
  }, [lang]);

  const setLang = useCallback((code: string) => {
    if (!isLangCode(code)) return;
    writeSetting(LANG_KEY, code);
    setLangState(code);
  }, []);

  const t = useCallback<Translate>((key, vars) => translate(CATALOGUES, lang, key, vars), [lang]);

  const value = useMemo(() => ({ t, lang, setLang, languages: LANGUAGES }), [t, lang, setLang]);
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18nValue {
  const value = useContext(I18nContext);
  if (!value) throw new Error('useI18n must be used within an I18nProvider');
  return value;
}
