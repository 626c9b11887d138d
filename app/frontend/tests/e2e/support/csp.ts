import { readFileSync } from 'node:fs';

// The content security policy of the embedded application configuration.
// The document the build embeds does not carry its window and web-view
// settings yet; until it does, the policy it is to carry stands here.
const EMBEDDED_CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; " +
  "connect-src 'self' https:; font-src 'self' data:; object-src 'none'; base-uri 'self'; form-action 'self'";

export function contentSecurityPolicy(): string {
  const file = process.env.CORVANE_APP_CONFIG;
  if (!file) return EMBEDDED_CSP;
  const doc = JSON.parse(readFileSync(file, 'utf8')) as { app?: { security?: { csp?: unknown } } };
  const csp = doc.app?.security?.csp;
  return typeof csp === 'string' ? csp : EMBEDDED_CSP;
}
