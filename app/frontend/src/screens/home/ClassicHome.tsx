import { useNavigate } from 'react-router';
import { FlagImage } from '../../components/FlagImage';
import { IconAlert, IconChevronRight, IconEye, IconPower, IconSettings, IconShieldCheck, IconShieldLock } from '../../components/icons';
import { Logo } from '../../components/Logo';
import { mapErrorText } from '../../errors/mapErrorText';
import { classicDuration, formatSpeed } from '../../home/homeFormat';
import { useNow } from '../../home/useNow';
import { useI18n } from '../../i18n/I18nProvider';
import { countryLabel } from '../../servers/countryLabel';
import { PROTOCOLS, serverTextId } from '../../servers/server';
import { useVpn } from '../../vpn/VpnProvider';
import { ViewPicker } from './ViewPicker';

let entrancePlayed = false;

export const protocolName = (key: string | null | undefined) => PROTOCOLS.find((p) => p.key === key)?.name ?? '';

export function ClassicHome() {
  const { t, lang } = useI18n();
  const navigate = useNavigate();
  const vpn = useVpn();
  const { status, isConnecting, isDisconnecting, selectedServer, selectedProtocol } = vpn;
  const connected = status.state === 'connected';
  const ticking = connected && !isDisconnecting && Boolean(status.connected_since);
  const now = useNow(ticking);
  const entrance = !entrancePlayed;
  entrancePlayed = true;

  const act = () => {
    if (isDisconnecting) return;
    if (vpn.needsDisconnect) void vpn.disconnect();
    else if (selectedServer) void vpn.connect(serverTextId(selectedServer), selectedProtocol);
    else navigate('/servers');
  };
  const label = isConnecting
    ? t('home.cancel')
    : isDisconnecting
      ? t('home.disconnecting')
      : vpn.needsDisconnect
        ? t('home.disconnect')
        : selectedServer
          ? t('home.connect')
          : t('home.chooseServer');
  const visual =
    isConnecting || isDisconnecting ? 'connecting' : connected ? 'connected' : status.state === 'error' ? 'error' : 'disconnected';
  const pill = isConnecting
    ? 'home.statusConnecting'
    : isDisconnecting
      ? 'home.statusDisconnecting'
      : connected
        ? 'home.statusProtected'
        : status.state === 'error'
          ? 'home.statusError'
          : 'home.statusDisconnected';
  const busy = isConnecting || isDisconnecting;
  const blocking = status.kill_switch_active === true && !connected && !isConnecting;
  const exposed =
    !blocking && vpn.statusKnown && !connected && !isConnecting && !isDisconnecting && status.state !== 'connecting';
  const message = vpn.error
    ? mapErrorText(t, vpn.error)
    : status.state === 'error' && !busy
      ? mapErrorText(t, status.error_message ?? 'Connection lost')
      : vpn.notice
        ? t(vpn.notice.key, vpn.notice.vars)
        : null;
  const shownProtocol = connected ? (status.protocol ?? selectedProtocol) : selectedProtocol;

  return (
    <section className={entrance ? 'classic-home entrance' : 'classic-home'}>
      <header className="home-header">
        <div className="brand">
          <Logo size={28} />
          <span>Corvane</span>
        </div>
        <div className="home-header-actions">
          <ViewPicker compact />
          <button type="button" className="round-button" aria-label={t('settings.title')} onClick={() => navigate('/settings')}>
            <IconSettings width={18} height={18} />
          </button>
        </div>
      </header>
      {vpn.serviceAvailable === false && (
        <div className="alert service-banner" role="alert">
          <IconAlert className="alert-icon" />
          <span>{t('home.serviceUnavailable')}</span>
        </div>
      )}
      <div className={`power-area power-${visual}`}>
        <button type="button" className="power-button" aria-label={label} disabled={isDisconnecting} onClick={act}>
          {connected ? <IconShieldLock width={44} height={44} /> : <IconPower width={44} height={44} />}
        </button>
      </div>
      <div className="power-label">{label}</div>
      <div className={`status-pill status-${visual}`} aria-live="polite">
        {t(pill)}
      </div>
      {blocking ? (
        <div className="home-chip chip-amber">
          <IconShieldCheck width={14} height={14} />
          <span>{t('home.killSwitchBlocking')}</span>
        </div>
      ) : (
        exposed && (
          <div className="home-chip">
            <IconEye width={14} height={14} />
            <span>{t('globe.ipVisible')}</span>
          </div>
        )
      )}
      {message && <p className="home-message">{message}</p>}
      {connected && !isDisconnecting && status.connected_since && (
        <div className="home-figures">
          <span>
            {t('home.duration')} <strong className="duration">{classicDuration(status.connected_since, now)}</strong>
          </span>
          {(vpn.speeds.download > 0 || vpn.speeds.upload > 0) && (
            <span className="speeds">
              ↓ {formatSpeed(vpn.speeds.download)} · ↑ {formatSpeed(vpn.speeds.upload)}
            </span>
          )}
        </div>
      )}
      <button type="button" className="server-card" onClick={() => navigate('/servers')}>
        {selectedServer ? (
          <>
            <FlagImage country={selectedServer.country} size={32} />
            <span className="server-card-names">
              <strong>{countryLabel(selectedServer.country, lang)}</strong>
              <small>
                {countryLabel(selectedServer.city, lang)} · {protocolName(shownProtocol)}
              </small>
            </span>
            <span className="server-card-action">{t('home.change')}</span>
          </>
        ) : (
          <>
            <span className="server-card-names">
              <strong>{t('home.selectServer')}</strong>
              <small>{t('home.chooseLocation')}</small>
            </span>
            <IconChevronRight width={18} height={18} />
          </>
        )}
      </button>
    </section>
  );
}
