import { useEffect, useLayoutEffect, useMemo, useRef, useState, type WheelEvent } from 'react';
import { useNavigate } from 'react-router';
import { FlagImage } from '../../components/FlagImage';
import { IconSettings, IconX } from '../../components/icons';
import { Spinner } from '../../components/Spinner';
import { mapErrorText } from '../../errors/mapErrorText';
import { buildPins, locateServer, pickByLoad, pinKeyOf, type Pin } from '../../geo/geography';
import { GlobeCanvas, type GlobeHandle } from '../../globe/GlobeCanvas';
import {
  autoPick,
  cityChips,
  focusFor,
  focusKeyOf,
  frameGlobe,
  homePointOf,
  nextProtocol,
} from '../../home/globeHomeModel';
import { globeDuration, formatSpeed } from '../../home/homeFormat';
import { useHomeView } from '../../home/homeView';
import { useNow } from '../../home/useNow';
import { useWindowActive } from '../../home/useWindowActive';
import { useI18n } from '../../i18n/I18nProvider';
import { countryLabel } from '../../servers/countryLabel';
import { detectHomeCountry } from '../../servers/region';
import { serverTextId, supportsProtocol, type Server } from '../../servers/server';
import { useVpn } from '../../vpn/VpnProvider';
import { protocolName } from './ClassicHome';
import { ViewPicker } from './ViewPicker';

const CANCEL_GRACE_MS = 500;
const SWITCH_LOCK_MS = 6000;
const READY_AT_LATEST_MS = 2500;
const ZOOM_STEP = 1.35;

// Dismissed failures stay dismissed for the page's life.
let dismissedFailure = '';

function useSize(): { width: number; height: number } {
  const [size, setSize] = useState(() => ({ width: window.innerWidth, height: window.innerHeight }));
  useEffect(() => {
    const on = () => setSize({ width: window.innerWidth, height: window.innerHeight });
    window.addEventListener('resize', on);
    return () => window.removeEventListener('resize', on);
  }, []);
  return size;
}

export function GlobeHome() {
  const { t, lang } = useI18n();
  const navigate = useNavigate();
  const vpn = useVpn();
  const { style } = useHomeView();
  const active = useWindowActive();
  const { status, isConnecting, isDisconnecting, selectedServer, selectedProtocol, servers } = vpn;
  const globe = useRef<GlobeHandle>(null);
  const header = useRef<HTMLElement>(null);
  const card = useRef<HTMLDivElement>(null);
  const [headerH, setHeaderH] = useState(0);
  const [cardH, setCardH] = useState(0);
  const { width, height } = useSize();
  const [intent, setIntent] = useState(0);
  const [otherKey, setOtherKey] = useState<string | null>(null);
  const [switchNote, setSwitchNote] = useState<{ city: string; text: string } | null>(null);
  const [limits, setLimits] = useState({ atMin: false, atMax: false });
  const [readyByTime, setReadyByTime] = useState(false);
  const [, setDismissTick] = useState(0);
  const connectingSince = useRef<number | null>(null);
  const lastStatusServer = useRef<Server | null>(null);

  const homeCountry = useMemo(() => {
    try {
      return detectHomeCountry();
    } catch {
      return null;
    }
  }, []);
  const home = useMemo(() => homePointOf(homeCountry), [homeCountry]);

  useEffect(() => {
    if (vpn.servers.length === 0 && !vpn.isLoadingServers) void vpn.fetchServers();
    const id = window.setTimeout(() => setReadyByTime(true), READY_AT_LATEST_MS);
    return () => window.clearTimeout(id);
    // Once on entry.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const pins = useMemo(
    () =>
      buildPins(servers.filter((s) => supportsProtocol(s, selectedProtocol))).map((p) => ({
        ...p,
        city: countryLabel(p.city, lang),
        countryLabel: countryLabel(p.country, lang),
      })),
    [servers, selectedProtocol, lang],
  );
  const pinByKey = useMemo(() => new Map(pins.map((p) => [p.key, p])), [pins]);

  const connected = status.state === 'connected';
  if (status.server) lastStatusServer.current = status.server;
  const shown = connected && !isConnecting ? (status.server ?? lastStatusServer.current ?? selectedServer) : selectedServer;
  const shownPoint = shown ? locateServer(shown) : null;
  const shownKey = shownPoint ? pinKeyOf(shownPoint) : null;
  const shownPin = shownKey ? (pinByKey.get(shownKey) ?? null) : null;
  const target = shownPin?.c ?? shownPoint;
  const cityLabel = shownPin?.city || countryLabel((shown?.city ?? '').replace(/\s*\d+$/, ''), lang) || countryLabel(shown?.country, lang);
  const shownCountry = countryLabel(shown?.country, lang);
  const placeLabel = shownCountry && shownCountry !== cityLabel ? `${cityLabel}, ${shownCountry}` : cityLabel;

  // A failure, identified by its attempt and text, until dismissed.
  const failureText = vpn.error ?? (status.state === 'error' ? (status.error_message ?? 'Connection lost') : null);
  const failureId = failureText !== null ? `${vpn.attempt.n}|${failureText}` : '';
  const attemptForSelected = !vpn.attempt.serverId || vpn.attempt.serverId === serverTextId(selectedServer);
  const failed = failureText !== null && failureId !== dismissedFailure && attemptForSelected;
  const dismissFailure = () => {
    if (failureId) dismissedFailure = failureId;
    setDismissTick((n) => n + 1);
  };

  const busy = isConnecting || isDisconnecting;
  const mode = busy ? 'connecting' : connected ? 'connected' : failed ? 'failed' : 'idle';
  const switching = isConnecting && connected;
  if (mode === 'connecting') connectingSince.current ??= Date.now();
  else connectingSince.current = null;

  useEffect(() => {
    if (!connected) {
      setOtherKey(null);
      setSwitchNote(null);
    }
  }, [connected]);

  const other = otherKey ? (pinByKey.get(otherKey) ?? null) : null;

  // First start: a server near home, weighted by load.
  useEffect(() => {
    if (selectedServer || status.state !== 'disconnected' || busy || pins.length === 0) return;
    const pick = autoPick(pins, home);
    if (pick) vpn.setSelectedServer(pick);
  }, [selectedServer, status.state, busy, pins, home, vpn]);

  useLayoutEffect(() => {
    const h = header.current?.offsetHeight ?? 0;
    const c = card.current?.offsetHeight ?? 0;
    if (h > headerH) setHeaderH(h);
    if (c > cardH) setCardH(c);
  });

  const frame = frameGlobe(width, height, headerH, cardH);
  const focus = focusFor(home, target ?? null, other?.c ?? null, frame, width);
  const zoomPoint = other?.c ?? target ?? home;
  const preview = focus.framed && mode === 'idle';
  const ready =
    readyByTime || (vpn.statusKnown && !vpn.isLoadingServers && (shown !== null || pins.length === 0));

  const choosePin = (key: string) => {
    if (busy) return;
    const pin = pinByKey.get(key);
    if (!pin) return;
    dismissFailure();
    setSwitchNote(null);
    setIntent((n) => n + 1);
    if (connected) {
      setOtherKey(key === shownKey ? null : key);
      return;
    }
    const id = serverTextId(selectedServer);
    if (selectedServer && pin.servers.some((s) => serverTextId(s) === id)) return;
    const pick = pickByLoad(pin.servers);
    if (pick) vpn.setSelectedServer(pick);
  };

  const connectSelected = (protocol = selectedProtocol) => {
    if (!selectedServer) return;
    setIntent((n) => n + 1);
    void vpn.connect(serverTextId(selectedServer), protocol);
  };

  const switchTo = async (pin: Pin) => {
    const pick = pickByLoad(pin.servers);
    if (!pick) return;
    const previous = selectedServer;
    const oldId = serverTextId(status.server ?? previous);
    setSwitchNote(null);
    vpn.setSelectedServer(pick);
    setIntent((n) => n + 1);
    setOtherKey(null);
    const result = await vpn.connect(serverTextId(pick), selectedProtocol);
    if (result.ok || result.error === 'cancelled') return;
    const now = await vpn.refreshStatus();
    if (now?.state === 'connected' && serverTextId(now.server ?? previous) === oldId) {
      vpn.setSelectedServer(previous);
      vpn.setError(null);
      setSwitchNote({ city: pin.city, text: mapErrorText(t, result.error) });
    }
  };

  const cancel = () => {
    if (connectingSince.current !== null && Date.now() - connectingSince.current < CANCEL_GRACE_MS) return;
    void vpn.disconnect();
  };

  const ticking = connected && active;
  const now = useNow(ticking);
  const since = status.connected_since ? Date.parse(status.connected_since) : NaN;
  const switchLocked = Number.isFinite(since) && now - since < SWITCH_LOCK_MS;
  const blocked = status.kill_switch_active === true && !connected && !isConnecting;

  const statusLine = switching
    ? ['globe.switching', '#C7D4FF']
    : isDisconnecting
      ? ['globe.disconnecting', '#C7D4FF']
      : isConnecting
        ? ['globe.connecting', '#C7D4FF']
        : connected
          ? ['globe.protected', '#22C55E']
          : failed
            ? ['globe.connectionFailed', '#F87171']
            : ['globe.notConnected', '#94A3B8'];
  const title =
    connected && cityLabel
      ? t('globe.appearsTitle', { city: cityLabel })
      : isConnecting && !isDisconnecting && cityLabel
        ? t('globe.connectingTitle', { city: cityLabel })
        : failed && cityLabel && !busy
          ? t('globe.failedTitle', { city: cityLabel })
          : t('globe.whereTitle');
  const chip = blocked ? 'globe.killSwitchBlocking' : mode === 'idle' && vpn.statusKnown ? 'globe.ipVisible' : null;
  const chips = cityChips(pins, shownPin, home ?? target ?? null);
  const shownProtocol = protocolName(status.protocol ?? selectedProtocol);
  const alternative = nextProtocol(selectedProtocol, selectedServer);

  const scrollChips = (e: WheelEvent<HTMLDivElement>) => {
    const row = e.currentTarget;
    if (row.scrollWidth > row.clientWidth && Math.abs(e.deltaY) > Math.abs(e.deltaX)) row.scrollLeft += e.deltaY;
  };

  let body;
  if (servers.length === 0 && mode === 'idle' && !blocked) {
    body = vpn.isLoadingServers ? (
      <div className="card-row">
        <Spinner /> <span>{t('globe.loading')}</span>
      </div>
    ) : (
      <div className="card-row">
        <span>{t('globe.loadFailed')}</span>
        <button type="button" className="btn btn-secondary" onClick={() => void vpn.fetchServers()}>
          {t('globe.retry')}
        </button>
      </div>
    );
  } else if (connected && other && !isConnecting) {
    body = (
      <>
        <div className="card-place">
          <FlagImage country={other.country} size={28} />
          <span>
            <strong>{other.city}</strong>
            <small>{countryLabel(other.country, lang)}</small>
          </span>
        </div>
        <div className="card-actions">
          <button
            type="button"
            className="btn btn-primary"
            disabled={vpn.serviceAvailable === false || switchLocked}
            onClick={() => void switchTo(other)}
          >
            {t('globe.connectTo', { city: other.city })}
          </button>
          <button type="button" className="btn btn-secondary" onClick={() => setOtherKey(null)}>
            {t('home.cancel')}
          </button>
        </div>
      </>
    );
  } else if (mode === 'connecting') {
    body = (
      <>
        <div className="card-row">
          <Spinner />
          <span>
            {isDisconnecting ? t('home.disconnecting') : `${placeLabel || t('globe.connecting')} · ${shownProtocol}`}
          </span>
        </div>
        {!isDisconnecting && (
          <button type="button" className="btn btn-secondary" onClick={cancel}>
            {switching ? t('home.disconnect') : t('home.cancel')}
          </button>
        )}
      </>
    );
  } else if (mode === 'connected') {
    body = (
      <>
        <div className="card-place">
          <FlagImage country={shown?.country} size={28} />
          <span>
            <small>{t('globe.yourLocation')}</small>
            <strong>{placeLabel}</strong>
          </span>
          <span className="duration">{globeDuration(status.connected_since, now)}</span>
        </div>
        <div className="card-figures">
          <span>{shownProtocol}</span>
          <span>↓ {formatSpeed(vpn.speeds.download)}</span>
          <span>↑ {formatSpeed(vpn.speeds.upload)}</span>
        </div>
        {switchNote ? (
          <p className="card-error">
            <strong>{t('globe.failedTitle', { city: switchNote.city })}</strong> {switchNote.text}
          </p>
        ) : (
          vpn.error && <p className="card-error">{mapErrorText(t, vpn.error)}</p>
        )}
        <button type="button" className="btn btn-danger" onClick={() => void vpn.disconnect()}>
          {t('home.disconnect')}
        </button>
      </>
    );
  } else if (mode === 'failed') {
    body = (
      <>
        <div className="card-row card-error">
          <IconX width={18} height={18} />
          <span>{mapErrorText(t, failureText)}</span>
        </div>
        <div className="card-actions">
          {selectedServer && (
            <button type="button" className="btn btn-primary" onClick={() => connectSelected()}>
              {t('globe.retry')}
            </button>
          )}
          {selectedServer && alternative && (
            <button
              type="button"
              className="btn btn-secondary"
              onClick={() => {
                vpn.setSelectedProtocol(alternative);
                connectSelected(alternative);
              }}
            >
              {t('globe.switchProtocol')}
            </button>
          )}
          <button
            type="button"
            className="btn btn-secondary"
            onClick={() => {
              dismissFailure();
              navigate('/servers');
            }}
          >
            {t('globe.tryServer')}
          </button>
          {blocked && (
            <button type="button" className="btn btn-danger" onClick={() => void vpn.disconnect()}>
              {t('home.disconnect')}
            </button>
          )}
        </div>
      </>
    );
  } else {
    body = (
      <>
        <div className="city-chips-row">
          <div className="city-chips" onWheel={scrollChips}>
            {chips.map((pin) => (
              <button
                key={pin.key}
                type="button"
                className={pin.key === shownKey ? 'city-chip selected' : 'city-chip'}
                onClick={() => choosePin(pin.key)}
              >
                <FlagImage country={pin.country} size={18} />
                <span>{pin.city}</span>
              </button>
            ))}
          </div>
          <button type="button" className="city-chip all" onClick={() => navigate('/servers')}>
            {t('globe.all')}
          </button>
        </div>
        {selectedServer ? (
          <button
            type="button"
            className="btn btn-primary"
            disabled={vpn.serviceAvailable === false}
            onClick={() => connectSelected()}
          >
            {t('globe.connectTo', { city: cityLabel })}
          </button>
        ) : (
          <button type="button" className="btn btn-primary" onClick={() => navigate('/servers')}>
            {t('globe.chooseCity')}
          </button>
        )}
        {blocked && (
          <button
            type="button"
            className="btn btn-danger"
            disabled={vpn.serviceAvailable === false}
            onClick={() => void vpn.disconnect()}
          >
            {t('home.disconnect')}
          </button>
        )}
        {vpn.notice && <p className="home-message">{t(vpn.notice.key, vpn.notice.vars)}</p>}
      </>
    );
  }

  return (
    <section className="globe-home">
      <GlobeCanvas
        ref={globe}
        width={width}
        height={height}
        cx={frame.cx}
        cy={frame.cy}
        r={frame.r}
        pins={pins}
        selectedKey={shownKey}
        markKey={other?.key ?? null}
        origin={home}
        target={target ?? null}
        targetLabel={mode === 'idle' && !preview && focus.focusPoint !== target ? '' : cityLabel}
        originLabel={home ? t('globe.you') : ''}
        mode={mode}
        preview={preview}
        focusPoint={focus.focusPoint}
        zoomPoint={zoomPoint}
        focusKey={focusKeyOf(focus.focusPoint)}
        focusIntent={intent}
        ready={ready}
        restZoom={focus.restZoom}
        landStyle={style}
        homeCountry={homeCountry}
        active={active}
        a11yLabel={t('globe.mapLabel')}
        onPinClick={choosePin}
        onZoomLimits={setLimits}
      />
      <header ref={header} className="globe-header">
        <div className="globe-header-row">
          <span className="globe-status" aria-live="polite" style={{ color: statusLine[1] }}>
            {t(statusLine[0])}
          </span>
          <div className="home-header-actions">
            <ViewPicker compact={false} />
            <button type="button" className="round-button" aria-label={t('settings.title')} onClick={() => navigate('/settings')}>
              <IconSettings width={18} height={18} />
            </button>
          </div>
        </div>
        <h1 className="globe-title">{title}</h1>
        {chip && (
          <span className="globe-chip">
            <span className="globe-chip-dot" />
            {t(chip)}
          </span>
        )}
        {vpn.serviceAvailable === false && (
          <div className="alert service-banner" role="alert">
            {t('home.serviceUnavailable')}
          </div>
        )}
      </header>
      <div className="globe-zoom">
        <button type="button" aria-label={t('globe.zoomIn')} disabled={limits.atMax} onClick={() => globe.current?.zoomBy(ZOOM_STEP)}>
          +
        </button>
        <button type="button" aria-label={t('globe.zoomOut')} disabled={limits.atMin} onClick={() => globe.current?.zoomBy(1 / ZOOM_STEP)}>
          −
        </button>
      </div>
      <div ref={card} className="globe-card">
        {body}
      </div>
    </section>
  );
}
