import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { invoke } from '../bridge/bridge';
import { invokeCmd, SESSION_EXPIRED_EVENT } from '../bridge/invokeCmd';
import { useI18n } from '../i18n/I18nProvider';
import { trackEvent } from '../usage/usageEvents';
import {
  answerObject,
  countOf,
  hasAccessToken,
  type AccountInfo,
  type LoginResult,
  type VerifyResult,
} from './authTypes';
import { ExpiryLatch } from './expiryLatch';

// The splash stays at least this long, also when the check answers at once.
export const SPLASH_MIN_MS = 1800;

export interface AuthValue {
  isAuthenticated: boolean;
  isLoading: boolean;
  error: string | null;
  accountInfo: AccountInfo | null;
  justRegistered: boolean;
  login(email: string, password: string): Promise<LoginResult>;
  googleLogin(): Promise<{ success: boolean }>;
  register(email: string, password: string): Promise<{ success: boolean; message?: string }>;
  verifyLogin2fa(email: string, code: string): Promise<VerifyResult>;
  verifyBackupCode(email: string, code: string): Promise<VerifyResult>;
  logout(): Promise<void>;
  fetchAccountInfo(): Promise<AccountInfo | null>;
  finishRegistration(): void;
  setError(error: string | null): void;
  setAccountInfo(info: AccountInfo | null): void;
}

const AuthContext = createContext<AuthValue | null>(null);

function afterTwoFrames(fn: () => void): void {
  requestAnimationFrame(() => requestAnimationFrame(fn));
}

function rejectionText(rejection: unknown, fallback: string): string {
  return typeof rejection === 'string' ? rejection : fallback;
}

export function AuthProvider({ children }: { children: ReactNode }) {
  const { t } = useI18n();
  const tRef = useRef(t);
  tRef.current = t;

  const [isAuthenticated, setAuthenticated] = useState(false);
  const [isLoading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [accountInfo, setAccountInfo] = useState<AccountInfo | null>(null);
  const [justRegistered, setJustRegistered] = useState(false);

  const signOutGeneration = useRef(0);
  const lastAccountRefresh = useRef(0);
  // Armed at sign-in, synchronously, so an expiry reported by a call made
  // right after sign-in is not missed while React has yet to re-render.
  const expiryLatch = useRef(new ExpiryLatch());
  const booted = useRef(false);

  const signedIn = useCallback(() => {
    expiryLatch.current.arm();
    setAuthenticated(true);
  }, []);

  const fetchAccountInfo = useCallback(async (): Promise<AccountInfo | null> => {
    lastAccountRefresh.current = Date.now();
    const generation = signOutGeneration.current;
    try {
      const info = (await invokeCmd('get_account_info')) as AccountInfo;
      if (generation !== signOutGeneration.current) return null;
      setAccountInfo(info);
      return info;
    } catch (e) {
      console.error('Failed to load account:', e);
      return null;
    }
  }, []);

  const logout = useCallback(async (): Promise<void> => {
    let failure: { reason: unknown } | null = null;
    try {
      await invokeCmd('logout');
    } catch (reason) {
      failure = { reason };
    }
    signOutGeneration.current += 1;
    expiryLatch.current.disarm();
    setAuthenticated(false);
    setJustRegistered(false);
    setAccountInfo(null);
    if (failure) throw failure.reason;
  }, []);

  useEffect(() => {
    if (booted.current) return;
    booted.current = true;
    const start = Date.now();
    void (async () => {
      try {
        const stored = (await invokeCmd('get_auth_status')) === true;
        if (stored) {
          signedIn();
          void fetchAccountInfo();
        }
      } catch {
        setAuthenticated(false);
      }
      // The window is created hidden; show it once the first screen is painted.
      afterTwoFrames(() => {
        invoke('show_main_window', {}).catch(() => undefined);
      });
      const rest = SPLASH_MIN_MS - (Date.now() - start);
      if (rest > 0) await new Promise((resolve) => window.setTimeout(resolve, rest));
      setLoading(false);
    })();
  }, [signedIn, fetchAccountInfo]);

  useEffect(() => {
    const onExpired = () => {
      if (!expiryLatch.current.take()) return;
      trackEvent('session_expired', 'app');
      logout()
        .catch(() => undefined)
        .finally(() => {
          setError(tRef.current('login.sessionExpired'));
          invokeCmd('reveal_main_window').catch(() => undefined);
        });
    };
    window.addEventListener(SESSION_EXPIRED_EVENT, onExpired);
    return () => window.removeEventListener(SESSION_EXPIRED_EVENT, onExpired);
  }, [logout]);

  const login = useCallback(
    async (email: string, password: string): Promise<LoginResult> => {
      setError(null);
      try {
        const answer = answerObject(await invokeCmd('login', { email, password }));
        if (answer.requires_2fa === true) {
          return {
            success: false,
            requires2FA: true,
            attemptsRemaining: countOf(answer.attempts_remaining),
            backupAttemptsRemaining: countOf(answer.backup_attempts_remaining),
          };
        }
        if (hasAccessToken(answer)) {
          signedIn();
          return { success: true };
        }
        setError('Login failed');
        return { success: false };
      } catch (e) {
        const message = rejectionText(e, 'Connection error');
        setError(message);
        return { success: false, message };
      }
    },
    [signedIn],
  );

  const verifyLogin2fa = useCallback(
    async (email: string, code: string): Promise<VerifyResult> => {
      setError(null);
      try {
        const answer = answerObject(await invokeCmd('verify_login_2fa', { email, token: code }));
        if (hasAccessToken(answer)) {
          signedIn();
          return { success: true };
        }
        return { success: false, attemptsRemaining: countOf(answer.attempts_remaining) };
      } catch (e) {
        setError(rejectionText(e, 'Verification failed'));
        return { success: false };
      }
    },
    [signedIn],
  );

  const verifyBackupCode = useCallback(
    async (email: string, code: string): Promise<VerifyResult> => {
      setError(null);
      try {
        const answer = answerObject(await invokeCmd('verify_backup_code', { email, code }));
        if (hasAccessToken(answer)) {
          signedIn();
          return { success: true };
        }
        return { success: false, backupAttemptsRemaining: countOf(answer.backup_attempts_remaining) };
      } catch (e) {
        setError(rejectionText(e, 'Verification failed'));
        return { success: false };
      }
    },
    [signedIn],
  );

  const googleLogin = useCallback(async (): Promise<{ success: boolean }> => {
    setError(null);
    try {
      const answer = answerObject(await invokeCmd('google_login'));
      if (hasAccessToken(answer)) {
        signedIn();
        void fetchAccountInfo();
        return { success: true };
      }
      setError('Google login failed');
      return { success: false };
    } catch (e) {
      setError(rejectionText(e, 'Google login failed'));
      return { success: false };
    }
  }, [signedIn, fetchAccountInfo]);

  const register = useCallback(
    async (email: string, password: string): Promise<{ success: boolean; message?: string }> => {
      setError(null);
      try {
        const answer = answerObject(await invokeCmd('register', { email, password }));
        if (hasAccessToken(answer)) {
          setJustRegistered(true);
          signedIn();
          return { success: true };
        }
        setError('Registration failed');
        return { success: false };
      } catch (e) {
        const message = rejectionText(e, 'Connection error');
        setError(message);
        return { success: false, message };
      }
    },
    [signedIn],
  );

  const finishRegistration = useCallback(() => setJustRegistered(false), []);

  const value = useMemo<AuthValue>(
    () => ({
      isAuthenticated,
      isLoading,
      error,
      accountInfo,
      justRegistered,
      login,
      googleLogin,
      register,
      verifyLogin2fa,
      verifyBackupCode,
      logout,
      fetchAccountInfo,
      finishRegistration,
      setError,
      setAccountInfo,
    }),
    [
      isAuthenticated,
      isLoading,
      error,
      accountInfo,
      justRegistered,
      login,
      googleLogin,
      register,
      verifyLogin2fa,
      verifyBackupCode,
      logout,
      fetchAccountInfo,
      finishRegistration,
    ],
  );
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthValue {
  const value = useContext(AuthContext);
  if (!value) throw new Error('useAuth must be used within an AuthProvider');
  return value;
}
