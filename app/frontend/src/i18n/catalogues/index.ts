import type { Catalogue } from '../translate';
import type { LangCode } from '../languages';
import { en } from './en';
import { es } from './es';
import { fr } from './fr';
import { ru } from './ru';
import { zh } from './zh';

export const CATALOGUES: Readonly<Record<LangCode, Catalogue>> = { en, fr, es, ru, zh };
