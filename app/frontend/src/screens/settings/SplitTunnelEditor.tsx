import { useState } from 'react';
import { invokeCmd } from '../../bridge/invokeCmd';
import { IconAlert, IconPlus, IconRoute, IconShieldCheck, IconWorld, IconX } from '../../components/icons';
import { useI18n } from '../../i18n/I18nProvider';
import type { SplitMode } from '../../vpn/connectionSettings';
import { useVpn } from '../../vpn/VpnProvider';
import { pickable, readRunningApps, withApp, withoutApp, type RunningApp } from './splitApps';

const MODES: ReadonlyArray<{ mode: SplitMode; Icon: typeof IconWorld }> = [
  { mode: 'off', Icon: IconWorld },
  { mode: 'exclude', Icon: IconRoute },
  { mode: 'include', Icon: IconShieldCheck },
];

export function SplitTunnelEditor() {
  const { t } = useI18n();
  const vpn = useVpn();
  const { splitTunnel, selectedProtocol } = vpn;
  const [pickerOpen, setPickerOpen] = useState(false);
  const [manual, setManual] = useState('');
  const [search, setSearch] = useState('');
  const [running, setRunning] = useState<RunningApp[]>([]);
  const [loading, setLoading] = useState(false);

  const carried = selectedProtocol === 'xray' || selectedProtocol === 'shadowsocks';
  const activeConfig = splitTunnel.mode !== 'off' && splitTunnel.apps.length > 0;
  const setApps = (apps: string[]) => vpn.setSplitTunnel({ mode: splitTunnel.mode, apps });

  const load = async () => {
    setLoading(true);
    try {
      setRunning(readRunningApps(await invokeCmd('list_running_apps')));
    } catch (e) {
      console.error('listRunningApps failed:', e);
      setRunning([]);
    } finally {
      setLoading(false);
    }
  };

  const add = (typed: string) => {
    const next = withApp(splitTunnel.apps, typed);
    if (next) setApps(next);
  };

  const shown = pickable(running, splitTunnel.apps, search);
  return (
    <div className={carried ? 'split-editor' : 'split-editor dimmed'}>
      {!carried && (
        <p className="note note-amber">
          <IconAlert width={16} height={16} /> {t('settings.splitTunnelHybridOnly')}
        </p>
      )}
      {carried && vpn.isConnected && activeConfig && <p className="note">{t('settings.splitTunnelReconnect')}</p>}
      <div className="split-modes" role="radiogroup" aria-label={t('settings.splitTunnel')}>
        {MODES.map(({ mode, Icon }) => (
          <button
            key={mode}
            type="button"
            role="radio"
            aria-checked={splitTunnel.mode === mode}
            className={splitTunnel.mode === mode ? 'split-mode selected' : 'split-mode'}
            onClick={() => vpn.setSplitTunnel({ mode, apps: splitTunnel.apps })}
          >
            <Icon width={18} height={18} />
            <span>
              <strong>{t(`settings.split_${mode}`)}</strong>
              <small>{t(`settings.split_${mode}Desc`)}</small>
            </span>
          </button>
        ))}
      </div>
      {splitTunnel.mode !== 'off' && (
        <div className="split-apps">
          <div className="split-apps-count">{t('settings.splitApps', { n: splitTunnel.apps.length })}</div>
          {splitTunnel.apps.length === 0 ? (
            <p className="muted">{t('settings.splitNoApps')}</p>
          ) : (
            <ul className="app-chips">
              {splitTunnel.apps.map((app) => (
                <li key={app} className="app-chip">
                  <span>{app}</span>
                  <button
                    type="button"
                    aria-label={`${t('settings.splitRemove')} ${app}`}
                    onClick={() => setApps(withoutApp(splitTunnel.apps, app))}
                  >
                    <IconX width={14} height={14} />
                  </button>
                </li>
              ))}
            </ul>
          )}
          <button
            type="button"
            className="btn btn-secondary"
            onClick={() => {
              const open = !pickerOpen;
              setPickerOpen(open);
              if (open) void load();
            }}
          >
            {pickerOpen ? t('settings.splitClose') : t('settings.splitAddApp')}
          </button>
          {pickerOpen && (
            <div className="app-picker">
              <form
                className="picker-row"
                onSubmit={(e) => {
                  e.preventDefault();
                  add(manual);
                  setManual('');
                }}
              >
                <input
                  className="input"
                  value={manual}
                  placeholder={t('settings.splitManualPlaceholder')}
                  onChange={(e) => setManual(e.target.value)}
                />
                <button type="submit" className="btn btn-primary" disabled={manual.trim() === ''}>
                  {t('settings.splitAdd')}
                </button>
              </form>
              <div className="picker-row">
                <input
                  className="input"
                  value={search}
                  placeholder={t('settings.splitSearchRunning')}
                  onChange={(e) => setSearch(e.target.value)}
                />
                <button type="button" className="btn btn-secondary" onClick={() => void load()}>
                  {loading ? '…' : t('settings.splitRefresh')}
                </button>
              </div>
              {shown.length === 0 && !loading ? (
                <p className="muted">{t('settings.splitNoneRunning')}</p>
              ) : (
                <div className="running-apps">
                  {shown.map((app) => (
                    <button
                      key={`${app.name}|${app.path ?? ''}`}
                      type="button"
                      className="running-app"
                      title={app.path ?? undefined}
                      onClick={() => add(app.name)}
                    >
                      <span>{app.name}</span>
                      <IconPlus width={14} height={14} />
                    </button>
                  ))}
                </div>
              )}
            </div>
          )}
        </div>
      )}
    </div>
  );
}
