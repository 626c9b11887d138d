import { describe, expect, test } from 'vitest';
import { mapErrorText } from '../../src/errors/mapErrorText';
import type { TextVars } from '../../src/i18n/translate';

// Shows which key (and values) the mapping chose instead of a wording.
const t = (key: string, vars?: TextVars) => (vars ? `${key} ${JSON.stringify(vars)}` : key);

describe('mapErrorText', () => {
  test.each([
    // nothing to show
    [undefined, ''],
    [null, ''],
    ['   ', ''],
    // the engine marker, wherever it stands
    ['VPN error: Failed to start: ENGINE_MISSING:xray.exe: not found beside the service', 'errors.engineMissing {"name":"xray.exe"}'],
    ['ENGINE_MISSING:sing-box.exe:', 'errors.engineMissing {"name":"sing-box.exe"}'],
    ['ENGINE_MISSING:xray exe: a blank is no name', 'ENGINE_MISSING:xray exe: a blank is no name'],
    // known texts, any case, after one kind prefix
    ['Authentication error: INVALID 2fa Code.', 'errors.bad2fa'],
    ['  invalid username or password  ', 'errors.badCredentials'],
    ['Authentication error: Cette email est DÉJÀ utilisée.', 'errors.emailTaken'],
    ['Kill switch could not be enabled. Traffic is not blocked.', 'errors.killSwitchFailed'],
    ['Connection lost. Auto-reconnect failed after 5 attempts.', 'errors.reconnectFailed'],
    ['Connection error', 'errors.network'],
    ['Login failed', 'errors.tryAgain'],
    ['Network error: The server did not apply the change', 'errors.notApplied'],
    ['Service error: service_unreachable', 'errors.serviceUnreachable'],
    // network failures without a status, or with an unusable domain
    ['Network error: All API domains are unreachable', 'errors.network'],
    ['Network error: error sending request for url (https://api.corvane.test/): operation timed out', 'errors.network'],
    ['Network error: domain unusable: HTTP 503', 'errors.network'],
    // a status in parentheses at the end
    ['Network error: Login failed (HTTP 500)', 'errors.tryAgain'],
    ['Authentication error: 2FA verification failed (HTTP 400)', 'errors.tryAgain'],
    ['Network error: The server answered HTTP 502', 'The server answered HTTP 502'],
    // beginnings
    ['VPN error: Connection lost: engine exited', 'errors.connectionLost'],
    ['SERVER_GONE: 17', 'home.serverGone'],
    ['VPN error: SERVER_GONE:17', 'home.serverGone'],
    ['Service error: VPN is busy with another request', 'errors.wait'],
    ['Service error: Rate limited: try again in 3 s', 'errors.wait'],
    // anything else: the text without its kind prefix
    ['Storage error: Failed to save tokens: locked', 'Failed to save tokens: locked'],
    ['Internal error: Authentication error: nested', 'Authentication error: nested'],
    ['Authentication error:Invalid 2FA code.', 'Authentication error:Invalid 2FA code.'],
    ['SESSION_EXPIRED: Your session has expired. Please sign in again.', 'SESSION_EXPIRED: Your session has expired. Please sign in again.'],
  ])('%j → %j', (text, shown) => {
    expect(mapErrorText(t, text)).toBe(shown);
  });
});
