import { useEffect, useState } from 'react';
import { invokeCmd } from '../bridge/invokeCmd';
import { IconDownload } from '../components/icons';
import { useI18n } from '../i18n/I18nProvider';
import { readSetting, writeSetting } from '../storage/localSettings';
import { useVpn } from '../vpn/VpnProvider';
import { readUpdateInfo, type UpdateInfo } from './updateInfo';

export const DISMISSED_UPDATE_KEY = 'corvane_dismissed_update';
const UPDATE_CHECK_MS = 21_600_000;

// A required update blocks every screen; an optional one is a strip the
// user can put off for the version on offer.
export function UpdateBanner() {
  const { t } = useI18n();
  const { needsDisconnect, isDisconnecting, disconnect } = useVpn();
  const [info, setInfo] = useState<UpdateInfo | null>(null);
  const [dismissed, setDismissed] = useState<string | null>(() => readSetting(DISMISSED_UPDATE_KEY));

  useEffect(() => {
    const check = () => {
      invokeCmd('check_update')
        .then((answer) => {
          const next = readUpdateInfo(answer);
          if (next) setInfo(next);
        })
        .catch(() => undefined);
    };
    check();
    const timer = window.setInterval(check, UPDATE_CHECK_MS);
    return () => window.clearInterval(timer);
  }, []);

  if (!info) return null;
  const download = () => {
    if (info.updateUrl) invokeCmd('open_url', { url: info.updateUrl }).catch(() => undefined);
  };

  if (info.updateRequired) {
    return (
      <div className="update-required" role="dialog" aria-modal="true" aria-labelledby="update-required-title">
        <div className="update-card">
          <IconDownload width={40} height={40} className="update-icon" />
          <h2 id="update-required-title">{t('update.requiredTitle')}</h2>
          <p className="update-body">{t('update.requiredBody')}</p>
          {info.changelog && <p className="update-changelog">{info.changelog}</p>}
          <button type="button" className="btn btn-primary" onClick={download}>
            {t('update.download')}
          </button>
          {needsDisconnect && (
            <button type="button" className="btn btn-secondary" disabled={isDisconnecting} onClick={() => void disconnect()}>
              {t('home.disconnect')}
            </button>
          )}
        </div>
      </div>
    );
  }

  if (!info.updateAvailable || dismissed === info.currentVersion) return null;
  const later = () => {
    writeSetting(DISMISSED_UPDATE_KEY, info.currentVersion);
    setDismissed(info.currentVersion);
  };
  return (
    <div className="update-strip" role="status">
      <span>{t('update.available', { v: info.currentVersion })}</span>
      <button type="button" className="update-strip-download" onClick={download}>
        {t('update.download')}
      </button>
      <button type="button" className="update-strip-later" onClick={later}>
        {t('update.later')}
      </button>
    </div>
  );
}
