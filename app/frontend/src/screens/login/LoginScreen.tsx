import { useState, type FormEvent } from 'react';
import { Link } from 'react-router';
import { useAuth } from '../../auth/AuthProvider';
import { ErrorAlert } from '../../components/ErrorAlert';
import { GoogleButton } from '../../components/GoogleButton';
import { Logo } from '../../components/Logo';
import { PasswordInput } from '../../components/PasswordInput';
import { Spinner } from '../../components/Spinner';
import { useI18n } from '../../i18n/I18nProvider';
import { TitleBar } from '../../layout/TitleBar';
import { openForgotPassword } from './openForgotPassword';
import { TwoFactorStep } from './TwoFactorStep';

// Tries left when the sign-in answer asking for a second factor gives none.
const DEFAULT_ATTEMPTS = 5;
const DEFAULT_BACKUP_ATTEMPTS = 3;

export function LoginScreen() {
  const { t } = useI18n();
  const { error, setError, login, googleLogin } = useAuth();
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [signingIn, setSigningIn] = useState(false);
  const [googleBusy, setGoogleBusy] = useState(false);
  const [twoFactor, setTwoFactor] = useState(false);
  const [attemptsLeft, setAttemptsLeft] = useState(DEFAULT_ATTEMPTS);
  const [backupAttemptsLeft, setBackupAttemptsLeft] = useState(DEFAULT_BACKUP_ATTEMPTS);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!email || !password || signingIn) return;
    setSigningIn(true);
    const result = await login(email, password);
    setSigningIn(false);
    if (result.requires2FA) {
      setAttemptsLeft(result.attemptsRemaining ?? DEFAULT_ATTEMPTS);
      setBackupAttemptsLeft(result.backupAttemptsRemaining ?? DEFAULT_BACKUP_ATTEMPTS);
      setTwoFactor(true);
      setError(null);
    }
  };

  const signInWithGoogle = async () => {
    setError(null);
    setGoogleBusy(true);
    await googleLogin();
    setGoogleBusy(false);
  };

  if (twoFactor) {
    return (
      <div className="auth-screen page-night">
        <TitleBar />
        <TwoFactorStep
          email={email}
          attemptsLeft={attemptsLeft}
          backupAttemptsLeft={backupAttemptsLeft}
          onAttemptsLeft={setAttemptsLeft}
          onBackupAttemptsLeft={setBackupAttemptsLeft}
          onBack={() => {
            setTwoFactor(false);
            setError(null);
          }}
        />
      </div>
    );
  }

  return (
    <div className="auth-screen page-night">
      <TitleBar />
      <div className="auth-body" data-screen="login">
        <div className="auth-head">
          <Logo />
          <h1>{t('login.welcomeBack')}</h1>
          <p className="subtitle">{t('login.signInToAccount')}</p>
        </div>
        <ErrorAlert error={error} />
        <form className="auth-form" onSubmit={submit} noValidate>
          <label className="field">
            <span className="field-label">{t('login.emailLabel')}</span>
            <input
              className="input"
              type="email"
              name="email"
              autoComplete="email"
              placeholder="you@example.com"
              value={email}
              onChange={(e) => {
                setEmail(e.target.value);
                setError(null);
              }}
            />
          </label>
          <div className="field">
            <div className="field-label-row">
              <label className="field-label" htmlFor="login-password">
                {t('login.password')}
              </label>
              <button type="button" className="link small" tabIndex={-1} onClick={() => void openForgotPassword()}>
                {t('login.forgotPassword')}
              </button>
            </div>
            <PasswordInput
              id="login-password"
              name="password"
              autoComplete="current-password"
              placeholder={t('login.passwordPlaceholder')}
              value={password}
              onChange={(e) => {
                setPassword(e.target.value);
                setError(null);
              }}
            />
          </div>
          <button type="submit" className="btn btn-primary" disabled={signingIn}>
            {signingIn && <Spinner />}
            <span>{t('login.signIn')}</span>
          </button>
        </form>
        <div className="divider">
          <span>{t('login.or')}</span>
        </div>
        <GoogleButton label={t('login.continueWithGoogle')} busy={googleBusy} onClick={() => void signInWithGoogle()} />
        <p className="muted center">
          {t('login.noAccount')}{' '}
          <Link className="link" to="/register">
            {t('login.signUp')}
          </Link>
        </p>
      </div>
    </div>
  );
}
