// The sign-in answer as the program hands it over. The tokens stay in the
// program; only the presence of an access token matters here.
export interface AuthAnswer {
  access_token?: string | null;
  requires_2fa?: boolean | null;
  attempts_remaining?: number | null;
  backup_attempts_remaining?: number | null;
}

export interface AccountInfo {
  email?: string;
  email_verified?: boolean;
  confirmed?: boolean | number;
  is_2fa_enabled?: boolean;
  alert_email?: boolean;
  [key: string]: unknown;
}

export interface LoginResult {
  success: boolean;
  requires2FA?: boolean;
  attemptsRemaining?: number;
  backupAttemptsRemaining?: number;
  message?: string;
}

export interface VerifyResult {
  success: boolean;
  attemptsRemaining?: number;
  backupAttemptsRemaining?: number;
}

export function answerObject(value: unknown): AuthAnswer {
  return typeof value === 'object' && value !== null ? (value as AuthAnswer) : {};
}

export function hasAccessToken(answer: AuthAnswer): boolean {
  return typeof answer.access_token === 'string' && answer.access_token !== '';
}

export function countOf(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) ? value : undefined;
}
