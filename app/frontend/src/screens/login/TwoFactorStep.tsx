import { useEffect, useRef, useState } from 'react';
import { useAuth } from '../../auth/AuthProvider';
import { ErrorAlert } from '../../components/ErrorAlert';
import { IconArrowLeft, IconShieldLock } from '../../components/icons';
import { Spinner } from '../../components/Spinner';
import { useI18n } from '../../i18n/I18nProvider';
import { CodeBoxes, EMPTY_CODE } from './CodeBoxes';

interface Props {
  email: string;
  attemptsLeft: number;
  backupAttemptsLeft: number;
  onAttemptsLeft: (n: number) => void;
  onBackupAttemptsLeft: (n: number) => void;
  onBack: () => void;
}

export function TwoFactorStep(props: Props) {
  const { email, attemptsLeft, backupAttemptsLeft, onAttemptsLeft, onBackupAttemptsLeft, onBack } = props;
  const { t } = useI18n();
  const { error, setError, verifyLogin2fa, verifyBackupCode } = useAuth();
  const [digits, setDigits] = useState<string[]>([...EMPTY_CODE]);
  const [backupMode, setBackupMode] = useState(false);
  const [backupCode, setBackupCode] = useState('');
  const [verifying, setVerifying] = useState(false);
  const boxRefs = useRef<(HTMLInputElement | null)[]>([]);
  const sending = useRef(false);

  // A full row of digits is sent at once; the guard moves on when it works.
  useEffect(() => {
    if (backupMode || sending.current || !digits.every((d) => d !== '')) return;
    sending.current = true;
    setVerifying(true);
    void verifyLogin2fa(email, digits.join('')).then((result) => {
      sending.current = false;
      setVerifying(false);
      if (result.success) return;
      setDigits([...EMPTY_CODE]);
      if (result.attemptsRemaining !== undefined) onAttemptsLeft(result.attemptsRemaining);
      boxRefs.current[0]?.focus();
    });
  }, [digits, backupMode, email, verifyLogin2fa, onAttemptsLeft]);

  const sendBackupCode = async () => {
    const code = backupCode.trim();
    if (!code || verifying) return;
    setVerifying(true);
    const result = await verifyBackupCode(email, code);
    setVerifying(false);
    if (result.success) return;
    setBackupCode('');
    if (result.backupAttemptsRemaining !== undefined) onBackupAttemptsLeft(result.backupAttemptsRemaining);
  };

  const switchMode = (backup: boolean) => {
    setError(null);
    setBackupMode(backup);
  };

  return (
    <div className="auth-body" data-screen="two-factor">
      <button type="button" className="back-link" onClick={onBack}>
        <IconArrowLeft width={18} height={18} />
        <span>{t('login.back')}</span>
      </button>
      <div className="auth-head">
        <div className="shield-badge">
          <IconShieldLock width={32} height={32} />
        </div>
        <h1>{t('login.twoFactorTitle')}</h1>
        <p className="subtitle">{t(backupMode ? 'login.twoFactorBackupSubtitle' : 'login.twoFactorSubtitle')}</p>
      </div>
      <ErrorAlert error={error} />
      {backupMode ? (
        <form
          className="auth-form"
          onSubmit={(e) => {
            e.preventDefault();
            void sendBackupCode();
          }}
        >
          <input
            className="input"
            value={backupCode}
            placeholder={t('login.backupCodePlaceholder')}
            autoFocus
            autoComplete="off"
            onChange={(e) => setBackupCode(e.target.value)}
          />
          <p className="muted center">{t('login.attemptsRemaining', { n: backupAttemptsLeft })}</p>
          <button type="submit" className="btn btn-primary" disabled={backupCode.trim() === '' || verifying}>
            {verifying && <Spinner />}
            <span>{t('login.verifyBackupCode')}</span>
          </button>
          <button type="button" className="link center" onClick={() => switchMode(false)}>
            {t('login.useAuthenticatorInstead')}
          </button>
        </form>
      ) : (
        <div className="auth-form">
          <CodeBoxes digits={digits} onChange={setDigits} readOnly={verifying} boxRefs={boxRefs} />
          {verifying && (
            <div className="center">
              <Spinner />
            </div>
          )}
          <p className="muted center">{t('login.attemptsRemaining', { n: attemptsLeft })}</p>
          <button type="button" className="link center" onClick={() => switchMode(true)}>
            {t('login.useBackupInstead')}
          </button>
        </div>
      )}
    </div>
  );
}
