import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { useAuth } from '../../auth/AuthProvider';
import { invokeCmd } from '../../bridge/invokeCmd';
import { BottomSheet } from '../../components/BottomSheet';
import { IconCheck, IconHelp, IconSettings, IconShieldLock } from '../../components/icons';
import { Spinner } from '../../components/Spinner';
import { Switch } from '../../components/Switch';
import { mapErrorText } from '../../errors/mapErrorText';
import { useI18n } from '../../i18n/I18nProvider';
import { TwoFactorSetup } from './TwoFactorSetup';

const rejection = (e: unknown, fallback: string) => (typeof e === 'string' ? e : fallback);

export function AccountScreen() {
  const { t } = useI18n();
  const navigate = useNavigate();
  const { accountInfo, fetchAccountInfo, setAccountInfo, logout } = useAuth();
  const [loading, setLoading] = useState(accountInfo === null);
  const [twoFaBusy, setTwoFaBusy] = useState(false);
  const [twoFaError, setTwoFaError] = useState<string | null>(null);
  const [alertBusy, setAlertBusy] = useState(false);
  const [sheet, setSheet] = useState<'logout' | 'disable' | null>(null);
  const [signingOut, setSigningOut] = useState(false);
  const [setup, setSetup] = useState<{ qrCode: string; secret: string } | null>(null);

  useEffect(() => {
    if (accountInfo !== null) return;
    setLoading(true);
    fetchAccountInfo().finally(() => setLoading(false));
    // Only on entry.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  if (loading && accountInfo === null) {
    return (
      <div className="account-screen full-spinner">
        <Spinner />
      </div>
    );
  }

  const info = accountInfo ?? {};
  const update = (patch: Record<string, unknown>) => setAccountInfo({ ...(accountInfo ?? {}), ...patch });

  if (setup) {
    return (
      <TwoFactorSetup
        qrCode={setup.qrCode}
        secret={setup.secret}
        onActivated={() => update({ is_2fa_enabled: true })}
        onLeave={() => setSetup(null)}
      />
    );
  }

  const email = typeof info.email === 'string' ? info.email : '';
  const verified = info.email_verified === true || info.confirmed === 1;
  const twoFaOn = info.is_2fa_enabled === true;

  const enable = async () => {
    setTwoFaError(null);
    setTwoFaBusy(true);
    try {
      const answer = (await invokeCmd('enable_2fa')) as { qrCode?: unknown; secret?: unknown } | null;
      setSetup({
        qrCode: typeof answer?.qrCode === 'string' ? answer.qrCode : '',
        secret: typeof answer?.secret === 'string' ? answer.secret : '',
      });
    } catch (e) {
      setTwoFaError(rejection(e, t('account.enable2faError')));
    } finally {
      setTwoFaBusy(false);
    }
  };

  const disable = async () => {
    setTwoFaBusy(true);
    try {
      await invokeCmd('disable_2fa');
      update({ is_2fa_enabled: false });
      setSheet(null);
    } catch (e) {
      setTwoFaError(rejection(e, t('account.disable2faError')));
      setSheet(null);
    } finally {
      setTwoFaBusy(false);
    }
  };

  const toggleAlerts = async () => {
    if (alertBusy) return;
    const next = !(info.alert_email === true);
    setAlertBusy(true);
    try {
      await invokeCmd('update_alert_email', { enabled: next });
      update({ alert_email: next });
    } catch {
      // the switch stays as it was
    } finally {
      setAlertBusy(false);
    }
  };

  const signOut = async () => {
    setSigningOut(true);
    try {
      await logout();
    } finally {
      setSigningOut(false);
    }
  };

  return (
    <div className="account-screen">
      <header className="screen-head">
        <h1>{t('account.profile')}</h1>
        <button type="button" className="round-button" aria-label={t('account.settings')} onClick={() => navigate('/settings')}>
          <IconSettings width={18} height={18} />
        </button>
      </header>

      <div className="profile-card">
        <span className="avatar">{email ? email.charAt(0).toUpperCase() : '?'}</span>
        <span className="profile-text">
          <span>
            {t('account.email')}: {email || t('account.userFallback')}
          </span>
          {verified ? (
            <span className="badge badge-ok">
              <IconCheck width={12} height={12} /> {t('account.verified')}
            </span>
          ) : (
            <span className="badge badge-bad">{t('account.unverified')}</span>
          )}
        </span>
      </div>

      <section className="settings-section">
        <h2>{t('account.security')}</h2>
        <div className="settings-card">
          <div className="settings-row">
            <span className="settings-row-text">
              <strong>
                {t('account.twoFactorAuth')}{' '}
                {twoFaOn && <span className="badge badge-ok">{t('account.twoFaOn')}</span>}
              </strong>
              <small>{twoFaOn ? t('account.protectWithTotp') : t('account.addExtraSecurity')}</small>
            </span>
            <button
              type="button"
              className={twoFaOn ? 'btn btn-danger btn-small' : 'btn btn-primary btn-small'}
              disabled={twoFaBusy}
              onClick={() => (twoFaOn ? setSheet('disable') : void enable())}
            >
              {twoFaBusy ? <Spinner /> : twoFaOn ? t('account.confirm2faDisable') : t('account.enable2fa')}
            </button>
          </div>
          {twoFaError && (
            <p className="hint hint-error" role="alert">
              {mapErrorText(t, twoFaError)}
            </p>
          )}
          <div className="settings-row">
            <span className="settings-row-text">
              <strong>{t('account.securityAlerts')}</strong>
              <small>{t('account.suspiciousActivity')}</small>
            </span>
            {alertBusy && <Spinner />}
            <Switch
              checked={info.alert_email === true}
              label={t('account.securityAlerts')}
              disabled={alertBusy}
              onChange={() => void toggleAlerts()}
            />
          </div>
        </div>
      </section>

      <section className="settings-section">
        <h2>{t('account.sectionAccount')}</h2>
        <div className="settings-card">
          <button type="button" className="settings-row danger" onClick={() => setSheet('logout')}>
            <strong>{t('account.logout')}</strong>
          </button>
        </div>
      </section>

      <BottomSheet
        open={sheet === 'logout'}
        title={t('account.logOutTitle')}
        icon={<IconHelp width={20} height={20} />}
        busy={signingOut}
        onClose={() => setSheet(null)}
      >
        <p className="sheet-text">{t('account.logOutConfirm')}</p>
        <div className="sheet-actions">
          <button type="button" className="btn btn-secondary" disabled={signingOut} onClick={() => setSheet(null)}>
            {t('account.cancel')}
          </button>
          <button type="button" className="btn btn-danger" disabled={signingOut} onClick={() => void signOut()}>
            {signingOut ? <Spinner /> : t('account.logOut')}
          </button>
        </div>
      </BottomSheet>

      <BottomSheet
        open={sheet === 'disable'}
        title={t('account.twoFactorAuth')}
        icon={<IconShieldLock width={20} height={20} />}
        tone="amber"
        busy={twoFaBusy}
        onClose={() => setSheet(null)}
      >
        <p className="sheet-text">{t('account.disable2faConfirm')}</p>
        <div className="sheet-actions">
          <button type="button" className="btn btn-secondary" disabled={twoFaBusy} onClick={() => setSheet(null)}>
            {t('account.cancel2faDisable')}
          </button>
          <button type="button" className="btn btn-danger" disabled={twoFaBusy} onClick={() => void disable()}>
            {twoFaBusy ? <Spinner /> : t('account.confirm2faDisable')}
          </button>
        </div>
      </BottomSheet>
    </div>
  );
}
