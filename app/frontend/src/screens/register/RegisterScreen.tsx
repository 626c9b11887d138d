import { useState, type FormEvent } from 'react';
import { Link, useNavigate } from 'react-router';
import { useAuth } from '../../auth/AuthProvider';
import { ErrorAlert } from '../../components/ErrorAlert';
import { GoogleButton } from '../../components/GoogleButton';
import { IconCheck } from '../../components/icons';
import { Logo } from '../../components/Logo';
import { PasswordInput } from '../../components/PasswordInput';
import { Spinner } from '../../components/Spinner';
import { useI18n } from '../../i18n/I18nProvider';
import { TitleBar } from '../../layout/TitleBar';
import { PASSWORD_RULES, meetsPasswordRules } from './passwordRules';

function Confirmation({ email }: { email: string }) {
  const { t } = useI18n();
  const { finishRegistration } = useAuth();
  const navigate = useNavigate();
  return (
    <div className="auth-body" data-screen="register-done">
      <div className="auth-head">
        <div className="check-badge">
          <IconCheck width={36} height={36} />
        </div>
        <h1>{t('register.accountCreated')}</h1>
        <p className="subtitle">
          {t('register.verificationEmailSent')} <strong className="email">{email}</strong>
        </p>
        <p className="muted center">{t('register.checkInbox')}</p>
      </div>
      <button
        type="button"
        className="btn btn-primary"
        onClick={() => {
          finishRegistration();
          navigate('/');
        }}
      >
        {t('register.getStarted')}
      </button>
    </div>
  );
}

export function RegisterScreen() {
  const { t } = useI18n();
  const { error, setError, register, googleLogin } = useAuth();
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [googleBusy, setGoogleBusy] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const [done, setDone] = useState(false);

  const rulesMet = meetsPasswordRules(password);
  const mismatch = confirmation !== '' && confirmation !== password;
  const canSubmit = rulesMet && password === confirmation && email !== '' && confirmation !== '';

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!email || !password || !confirmation || submitting) return;
    if (!rulesMet) {
      setError(t('register.passwordRequirementsError'));
      return;
    }
    if (password !== confirmation) {
      setError(t('register.passwordsDoNotMatch'));
      return;
    }
    setSubmitting(true);
    const result = await register(email, password);
    setSubmitting(false);
    if (result.success) setDone(true);
  };

  const signInWithGoogle = async () => {
    setError(null);
    setGoogleBusy(true);
    await googleLogin();
    setGoogleBusy(false);
  };

  const typed = (set: (v: string) => void) => (value: string) => {
    set(value);
    setError(null);
  };

  return (
    <div className="auth-screen page-night">
      <TitleBar />
      {done ? (
        <Confirmation email={email} />
      ) : (
        <div className="auth-body" data-screen="register">
          <div className="auth-head">
            <Logo />
            <h1>{t('register.createAccountTitle')}</h1>
            <p className="subtitle">{t('register.getStartedSubtitle')}</p>
          </div>
          <GoogleButton
            label={t('register.continueWithGoogle')}
            busy={googleBusy}
            onClick={() => void signInWithGoogle()}
          />
          <div className="divider">
            <span>{t('register.or')}</span>
          </div>
          <ErrorAlert error={error} />
          <form className="auth-form" onSubmit={submit} noValidate>
            <input
              className="input"
              type="email"
              name="email"
              autoComplete="email"
              placeholder={t('register.emailPlaceholder')}
              value={email}
              onChange={(e) => typed(setEmail)(e.target.value)}
            />
            <div className="field">
              <PasswordInput
                name="password"
                autoComplete="new-password"
                placeholder={t('register.passwordPlaceholder')}
                value={password}
                onChange={(e) => typed(setPassword)(e.target.value)}
              />
              {password === '' ? (
                <p className="hint">{t('register.passwordHint')}</p>
              ) : (
                <ul className="rules" aria-live="polite">
                  {PASSWORD_RULES.map((rule) => {
                    const met = rule.test(password);
                    return (
                      <li key={rule.label} className={met ? 'rule met' : 'rule'} data-met={met}>
                        {met ? '✓' : '•'} {rule.label}
                      </li>
                    );
                  })}
                </ul>
              )}
            </div>
            <div className="field">
              <PasswordInput
                name="confirmation"
                autoComplete="new-password"
                placeholder={t('register.confirmPasswordPlaceholder')}
                value={confirmation}
                onChange={(e) => typed(setConfirmation)(e.target.value)}
              />
              {mismatch && <p className="hint hint-error">{t('register.passwordsDoNotMatch')}</p>}
            </div>
            <button type="submit" className="btn btn-primary" disabled={!canSubmit || submitting}>
              {submitting && <Spinner />}
              <span>{t('register.createAccount')}</span>
            </button>
          </form>
          <p className="muted center">
            {t('register.haveAccount')}{' '}
            <Link className="link" to="/login">
              {t('register.signIn')}
            </Link>
          </p>
        </div>
      )}
    </div>
  );
}
