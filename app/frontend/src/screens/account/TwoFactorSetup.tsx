import { useEffect, useRef, useState } from 'react';
import { invokeCmd } from '../../bridge/invokeCmd';
import { IconArrowLeft, IconCheck, IconCopy, IconKey, IconShieldLock } from '../../components/icons';
import { Spinner } from '../../components/Spinner';
import { mapErrorText } from '../../errors/mapErrorText';
import { useI18n } from '../../i18n/I18nProvider';
import { CodeBoxes, EMPTY_CODE } from '../login/CodeBoxes';

export type SetupStep = 'qr' | 'verify' | 'backup_codes';

interface Props {
  qrCode: string;
  secret: string;
  onActivated: () => void;
  onLeave: () => void;
}

const copy = (text: string) => navigator.clipboard.writeText(text).catch(() => undefined);

// Turning two-factor sign-in on: scan, confirm one code, keep the backup codes.
export function TwoFactorSetup({ qrCode, secret, onActivated, onLeave }: Props) {
  const { t } = useI18n();
  const [step, setStep] = useState<SetupStep>('qr');
  const [digits, setDigits] = useState<string[]>([...EMPTY_CODE]);
  const [codes, setCodes] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const boxRefs = useRef<(HTMLInputElement | null)[]>([]);

  const code = digits.join('');
  useEffect(() => {
    if (step !== 'verify' || busy || code.length !== EMPTY_CODE.length) return;
    setBusy(true);
    invokeCmd('verify_2fa', { token: code })
      .then((answer) => {
        const list = (answer as { backup_codes?: unknown } | null)?.backup_codes;
        onActivated();
        if (Array.isArray(list) && list.length > 0) {
          setCodes(list.map(String));
          setStep('backup_codes');
        } else {
          onLeave();
        }
      })
      .catch((e) => {
        setError(typeof e === 'string' ? e : t('account.invalidCode'));
        setDigits([...EMPTY_CODE]);
        boxRefs.current[0]?.focus();
      })
      .finally(() => setBusy(false));
    // Sent once per complete code.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [code, step]);

  const title = step === 'qr' ? 'account.setUp2fa' : step === 'verify' ? 'account.verifyCode' : 'account.twoFaActivated';
  return (
    <div className="account-screen twofa-setup">
      <header className="screen-head">
        <button type="button" className="round-button" aria-label={t('account.back')} onClick={onLeave}>
          <IconArrowLeft width={18} height={18} />
        </button>
        <h1>{t(title)}</h1>
      </header>
      {step === 'qr' && (
        <div className="setup-body">
          <span className="shield-badge">
            <IconShieldLock width={28} height={28} />
          </span>
          <p>{t('account.scanQrCode')}</p>
          <div className="qr-box">{qrCode && <img src={qrCode} alt={t('account.qrCodeAlt')} width={180} height={180} />}</div>
          <p className="muted">{t('account.enterCodeManually')}</p>
          <div className="secret-row">
            <code className="secret selectable">{secret}</code>
            <button type="button" className="round-button" aria-label={t('account.copySecret')} onClick={() => void copy(secret)}>
              <IconCopy width={16} height={16} />
            </button>
          </div>
          <button
            type="button"
            className="btn btn-primary"
            onClick={() => {
              setError(null);
              setStep('verify');
            }}
          >
            {t('account.next')}
          </button>
        </div>
      )}
      {step === 'verify' && (
        <div className="setup-body">
          <span className="shield-badge">
            <IconKey width={28} height={28} />
          </span>
          <p>{t('account.enter6DigitCode')}</p>
          {error && (
            <p className="hint hint-error" role="alert">
              {mapErrorText(t, error)}
            </p>
          )}
          <CodeBoxes digits={digits} onChange={setDigits} readOnly={busy} boxRefs={boxRefs} />
          {busy && <Spinner />}
        </div>
      )}
      {step === 'backup_codes' && (
        <div className="setup-body">
          <span className="check-badge">
            <IconCheck width={28} height={28} />
          </span>
          <p>{t('account.backupCodesInfo')}</p>
          <div className="backup-codes">
            {codes.map((c) => (
              <code key={c} className="selectable">
                {c}
              </code>
            ))}
          </div>
          <button type="button" className="btn btn-secondary" onClick={() => void copy(codes.join('\n'))}>
            {t('account.copyAllCodes')}
          </button>
          <button type="button" className="btn btn-primary" onClick={onLeave}>
            {t('account.done')}
          </button>
        </div>
      )}
    </div>
  );
}
