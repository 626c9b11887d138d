import type { Translate } from '../i18n/translate';

// Lower-cased texts that stand for one message each. The first three are
// this front end's own messages; the rest come from the back end, the
// account layer or the service.
const EXACT_MATCHES: ReadonlyArray<readonly [string, string]> = [
  ['Kill switch could not be enabled. Traffic is not blocked.', 'errors.killSwitchFailed'],
  ['Connection timed out', 'errors.timedOut'],
  ['Connection lost. Auto-reconnect failed after 5 attempts.', 'errors.reconnectFailed'],
  ['service_unreachable', 'errors.serviceUnreachable'],
  ['invalid username or password', 'errors.badCredentials'],
  ['current password is incorrect', 'errors.wrongPassword'],
  ['invalid password', 'errors.wrongPassword'],
  ['cette email est déjà utilisée.', 'errors.emailTaken'],
  ['user already exists', 'errors.emailTaken'],
  ['invalid email', 'errors.invalidEmail'],
  ['email and password are required', 'errors.fieldsRequired'],
  ['invalid 2fa code.', 'errors.bad2fa'],
  ['too many failed attempts. please use a backup code.', 'errors.tooMany2fa'],
  ['invalid backup code.', 'errors.badBackup'],
  ['too many failed attempts for backup codes. please contact support.', 'errors.tooManyContact'],
  ['too many failed attempts. please contact support.', 'errors.tooManyContact'],
  ['invalid google token', 'errors.googleFailed'],
  ['google login failed', 'errors.googleFailed'],
  ['no authorization code received', 'errors.googleFailed'],
  ['google sign-in timed out', 'errors.googleTimeout'],
  ['verify your gmail address', 'errors.googleUnverified'],
  ["can't login, please try again", 'errors.tryAgain'],
  ["can't register, please try again", 'errors.tryAgain'],
  ['user registration failed', 'errors.tryAgain'],
  ['authentication failed', 'errors.tryAgain'],
  ['something went wrong', 'errors.tryAgain'],
  ['an unexpected error occurred', 'errors.tryAgain'],
  ['login failed', 'errors.tryAgain'],
  ['registration failed', 'errors.tryAgain'],
  ['verification failed', 'errors.tryAgain'],
  ['connection error', 'errors.network'],
  ['token refresh failed after retries', 'errors.network'],
  ['the server did not apply the change', 'errors.notApplied'],
];

const EXACT = new Map(EXACT_MATCHES.map(([match, key]) => [match.toLowerCase(), key]));

const ENGINE_MISSING = /ENGINE_MISSING:([A-Za-z0-9_.-]+):/;
// The display prefixes of the program's error kinds.
const KIND_PREFIX = /^(?:Authentication|Network|VPN|Service|Internal|Storage) error: /;
const HTTP_STATUS = /HTTP \d{3}/;
const HTTP_STATUS_AT_END = /\(HTTP \d{3}\)$/;

// Turns any error text of a command into the text shown to the user.
export function mapErrorText(t: Translate, text: string | null | undefined): string {
  const trimmed = (text ?? '').trim();
  if (trimmed === '') return '';

  const engine = ENGINE_MISSING.exec(trimmed);
  if (engine) return t('errors.engineMissing', { name: engine[1] });

  const core = trimmed.replace(KIND_PREFIX, '');

  const exact = EXACT.get(core.toLowerCase());
  if (exact) return t(exact);

  if (trimmed.startsWith('Network error: ') && (!HTTP_STATUS.test(trimmed) || trimmed.includes('domain unusable'))) {
    return t('errors.network');
  }
  if (HTTP_STATUS_AT_END.test(core)) return t('errors.tryAgain');
  if (core.startsWith('Connection lost')) return t('errors.connectionLost');
  if (core.startsWith('SERVER_GONE:')) return t('home.serverGone');
  if (core.startsWith('Rate limited') || core.startsWith('VPN is busy')) return t('errors.wait');
  return core;
}
