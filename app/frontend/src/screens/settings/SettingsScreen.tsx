import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useNavigate } from 'react-router';
import { invokeCmd } from '../../bridge/invokeCmd';
import { BottomSheet } from '../../components/BottomSheet';
import { IconArrowLeft, IconBolt, IconCheck, IconChevronRight, IconEyeOff, IconShieldLock, IconX } from '../../components/icons';
import { Spinner } from '../../components/Spinner';
import { Switch } from '../../components/Switch';
import { useI18n } from '../../i18n/I18nProvider';
import { PROTOCOLS, type Protocol } from '../../servers/server';
import { useVpn } from '../../vpn/VpnProvider';
import { SplitTunnelEditor } from './SplitTunnelEditor';

const DEFAULT_VERSION = '1.0.0';
const DIAGNOSTICS_RESET_MS = 3000;

const PROTOCOL_DESC: Record<Protocol, string> = {
  wireguard: 'settings.wireguardDesc',
  xray: 'settings.xrayDesc',
  shadowsocks: 'settings.shadowsocksDesc',
};
const PROTOCOL_ICON = { wireguard: IconBolt, xray: IconEyeOff, shadowsocks: IconShieldLock } as const;

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="settings-section">
      <h2>{title}</h2>
      <div className="settings-card">{children}</div>
    </section>
  );
}

function SwitchRow(props: { title: string; desc: string; checked: boolean; onChange: (v: boolean) => void }) {
  return (
    <div className="settings-row">
      <span className="settings-row-text">
        <strong>{props.title}</strong>
        <small>{props.desc}</small>
      </span>
      <Switch checked={props.checked} label={props.title} onChange={props.onChange} />
    </div>
  );
}

type DiagnosticsState = 'idle' | 'busy' | 'copied' | 'failed';

export function SettingsScreen() {
  const { t, lang, setLang, languages } = useI18n();
  const navigate = useNavigate();
  const vpn = useVpn();
  const [autostart, setAutostart] = useState(false);
  const [version, setVersion] = useState(DEFAULT_VERSION);
  const [sheet, setSheet] = useState<'protocol' | 'language' | null>(null);
  const [diagnostics, setDiagnostics] = useState<DiagnosticsState>('idle');
  const resetTimer = useRef<number | undefined>(undefined);

  useEffect(() => {
    let live = true;
    invokeCmd('get_autostart')
      .then((on) => live && setAutostart(on === true))
      .catch(() => live && setAutostart(false));
    invokeCmd('get_app_config')
      .then((config) => {
        const v = (config as { version?: unknown } | null)?.version;
        if (live && typeof v === 'string' && v !== '') setVersion(v);
      })
      .catch(() => undefined);
    return () => {
      live = false;
      window.clearTimeout(resetTimer.current);
    };
  }, []);

  const toggleAutostart = (on: boolean) => {
    setAutostart(on);
    invokeCmd('set_autostart', { enabled: on }).catch(() => setAutostart(!on));
  };

  const copyDiagnostics = async () => {
    if (diagnostics === 'busy') return;
    window.clearTimeout(resetTimer.current);
    setDiagnostics('busy');
    let outcome: DiagnosticsState = 'failed';
    try {
      const text = await invokeCmd('get_diagnostics');
      await navigator.clipboard.writeText(typeof text === 'string' ? text : JSON.stringify(text));
      outcome = 'copied';
    } catch {
      outcome = 'failed';
    }
    setDiagnostics(outcome);
    resetTimer.current = window.setTimeout(() => setDiagnostics('idle'), DIAGNOSTICS_RESET_MS);
  };

  const protocol = PROTOCOLS.find((p) => p.key === vpn.selectedProtocol) ?? PROTOCOLS[0];
  const language = languages.find((l) => l.code === lang) ?? languages[0];

  return (
    <div className="settings-screen">
      <header className="screen-head">
        <button type="button" className="round-button" aria-label={t('a11y.back')} onClick={() => navigate(-1)}>
          <IconArrowLeft width={18} height={18} />
        </button>
        <h1>{t('settings.title')}</h1>
      </header>

      <Section title={t('settings.connection')}>
        <button type="button" className="settings-row" onClick={() => setSheet('protocol')}>
          <span className="settings-row-text">
            <strong>{t('settings.vpnProtocol')}</strong>
            <small>
              {protocol.name} · {t(PROTOCOL_DESC[protocol.key])}
            </small>
          </span>
          <IconChevronRight width={18} height={18} />
        </button>
        <SwitchRow
          title={t('settings.autoReconnect')}
          desc={t('settings.autoReconnectDesc')}
          checked={vpn.autoReconnect}
          onChange={vpn.setAutoReconnect}
        />
      </Section>

      <Section title={t('settings.security')}>
        <SwitchRow
          title={t('settings.killSwitch')}
          desc={t('settings.killSwitchDesc')}
          checked={vpn.killSwitch}
          onChange={vpn.setKillSwitch}
        />
      </Section>

      <Section title={t('settings.splitTunnel')}>
        <SplitTunnelEditor />
      </Section>

      <Section title={t('settings.startup')}>
        <SwitchRow
          title={t('settings.startWithWindows')}
          desc={t('settings.startWithWindowsDesc')}
          checked={autostart}
          onChange={toggleAutostart}
        />
      </Section>

      <Section title={t('settings.language')}>
        <button type="button" className="settings-row" onClick={() => setSheet('language')}>
          <span className="settings-row-text">
            <strong>{language.nativeName}</strong>
          </span>
          <IconChevronRight width={18} height={18} />
        </button>
      </Section>

      <Section title={t('settings.about')}>
        <div className="settings-row">
          <span>{t('settings.version')}</span>
          <span className="settings-value" data-testid="version">
            {version}
          </span>
        </div>
        <div className="settings-row">
          <span>{t('settings.platform')}</span>
          <span className="settings-value">Windows</span>
        </div>
        <button
          type="button"
          className="settings-row diagnostics-row"
          disabled={diagnostics === 'busy'}
          onClick={() => void copyDiagnostics()}
        >
          <span className="settings-row-text">
            {diagnostics === 'copied' ? (
              <strong className="ok">
                <IconCheck width={16} height={16} /> {t('settings.diagnosticsCopied')}
              </strong>
            ) : diagnostics === 'failed' ? (
              <strong className="bad">
                <IconX width={16} height={16} /> {t('settings.diagnosticsFailed')}
              </strong>
            ) : (
              <strong>{t('settings.copyDiagnostics')}</strong>
            )}
            <small>{t('settings.diagnosticsHint')}</small>
          </span>
          {diagnostics === 'busy' && <Spinner />}
        </button>
      </Section>

      <BottomSheet open={sheet === 'protocol'} title={t('settings.vpnProtocol')} closable onClose={() => setSheet(null)}>
        <div className="sheet-options">
          {PROTOCOLS.map((p) => {
            const Icon = PROTOCOL_ICON[p.key];
            return (
              <button
                key={p.key}
                type="button"
                className="sheet-option"
                aria-pressed={p.key === vpn.selectedProtocol}
                onClick={() => {
                  vpn.setSelectedProtocol(p.key);
                  setSheet(null);
                }}
              >
                <Icon width={20} height={20} />
                <span>
                  <strong>{p.name}</strong>
                  <small>{t(PROTOCOL_DESC[p.key])}</small>
                </span>
                {p.key === vpn.selectedProtocol && <IconCheck width={18} height={18} />}
              </button>
            );
          })}
        </div>
      </BottomSheet>

      <BottomSheet open={sheet === 'language'} title={t('settings.language')} closable onClose={() => setSheet(null)}>
        <div className="sheet-options">
          {languages.map((l) => (
            <button
              key={l.code}
              type="button"
              className="sheet-option"
              aria-pressed={l.code === lang}
              onClick={() => {
                setLang(l.code);
                setSheet(null);
              }}
            >
              <span>
                <strong>{l.nativeName}</strong>
              </span>
              {l.code === lang && <IconCheck width={18} height={18} />}
            </button>
          ))}
        </div>
      </BottomSheet>
    </div>
  );
}
