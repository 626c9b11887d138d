import { useEffect, useMemo, useState } from 'react';
import { useNavigate } from 'react-router';
import { FlagImage } from '../../components/FlagImage';
import { IconCheck, IconChevronRight, IconSearch, IconX } from '../../components/icons';
import { Spinner } from '../../components/Spinner';
import { useI18n } from '../../i18n/I18nProvider';
import { countryLabel } from '../../servers/countryLabel';
import { PROTOCOLS, supportsProtocol, type Server } from '../../servers/server';
import { useVpn } from '../../vpn/VpnProvider';
import { LatencyBadge, LoadBar } from './serverBadges';

interface CountryGroup {
  country: string;
  servers: Server[];
}

function groupByCountry(servers: readonly Server[]): CountryGroup[] {
  const groups = new Map<string, CountryGroup>();
  for (const server of servers) {
    const country = server.country ?? '';
    let group = groups.get(country);
    if (!group) groups.set(country, (group = { country, servers: [] }));
    group.servers.push(server);
  }
  return [...groups.values()];
}

export function ServersScreen() {
  const { t, lang } = useI18n();
  const navigate = useNavigate();
  const vpn = useVpn();
  const { servers, selectedProtocol, isConnected, isPinging, bestServer, pingResults, fetchServers } = vpn;
  const [query, setQuery] = useState('');

  useEffect(() => {
    if (servers.length === 0 && !vpn.isLoadingServers) void fetchServers();
    // Only on entry.
  }, []);

  const shown = useMemo(() => {
    const q = query.trim().toLowerCase();
    return servers.filter((s) => {
      if (!supportsProtocol(s, selectedProtocol)) return false;
      if (q === '') return true;
      const country = s.country ?? '';
      return (
        country.toLowerCase().includes(q) ||
        countryLabel(country, lang).toLowerCase().includes(q) ||
        (s.city ?? '').toLowerCase().includes(q) ||
        (s.ip ?? '').includes(query.trim())
      );
    });
  }, [servers, selectedProtocol, query, lang]);
  const groups = useMemo(() => groupByCountry(shown), [shown]);

  const choose = (server: Server) => {
    vpn.setSelectedServer(server);
    navigate('/');
  };
  const place = (s: Server) => countryLabel(s.city || s.country, lang);
  const selectedId = vpn.selectedServer?.id;

  let subtitle = t('servers.count', { n: shown.length });
  if (groups.length > 0) subtitle += ` · ${t('servers.countries', { n: groups.length })}`;

  return (
    <section className="servers-screen" data-screen="servers">
      <header className="servers-head">
        <h1>{t('servers.title')}</h1>
        <p className="muted">{subtitle}</p>
      </header>

      <div className="protocol-tabs" role="tablist">
        {PROTOCOLS.map((p) => (
          <button
            key={p.key}
            type="button"
            role="tab"
            aria-selected={p.key === selectedProtocol}
            className={p.key === selectedProtocol ? 'protocol-tab active' : 'protocol-tab'}
            onClick={() => vpn.setSelectedProtocol(p.key)}
          >
            {p.tab}
          </button>
        ))}
      </div>

      <div className="search">
        <IconSearch width={18} height={18} className="search-icon" />
        <input
          type="text"
          value={query}
          placeholder={t('servers.search')}
          aria-label={t('servers.search')}
          onChange={(e) => setQuery(e.target.value)}
        />
        {query !== '' && (
          <button type="button" className="search-clear" aria-label={t('servers.clearSearch')} onClick={() => setQuery('')}>
            <IconX width={16} height={16} />
          </button>
        )}
      </div>

      <button
        type="button"
        className="btn btn-secondary find-best"
        disabled={isPinging || isConnected}
        onClick={() => void vpn.pingAllServers()}
      >
        {isPinging ? (
          <>
            <Spinner />
            {t('servers.testing')}
          </>
        ) : (
          t('servers.findBest')
        )}
      </button>

      {bestServer && !isPinging && (
        <button type="button" className="best-card" disabled={isConnected} onClick={() => choose(bestServer)}>
          <span className="badge badge-best">{t('servers.best')}</span>
          <FlagImage country={bestServer.country} size={36} />
          <span className="server-names">
            <span className="server-city">{place(bestServer)}</span>
            <span className="server-sub">{countryLabel(bestServer.country, lang)}</span>
          </span>
          <LoadBar load={bestServer.load} />
          <LatencyBadge ms={bestServer.ip ? pingResults[bestServer.ip] : null} />
        </button>
      )}

      {vpn.isLoadingServers ? (
        <div className="servers-state">
          <Spinner />
        </div>
      ) : vpn.serverError ? (
        <div className="servers-state">
          <p>{t(vpn.serverError)}</p>
          <button type="button" className="btn btn-secondary" onClick={() => void fetchServers()}>
            {t('servers.retry')}
          </button>
        </div>
      ) : shown.length === 0 ? (
        <div className="servers-state">
          <p className="muted">{t('servers.empty')}</p>
        </div>
      ) : (
        groups.map((group) => (
          <section key={group.country} className="country-group">
            <h2 className="country-head">
              <span>{countryLabel(group.country, lang)}</span>
              <span className="country-count">{group.servers.length}</span>
            </h2>
            {group.servers.map((server, i) => {
              const selected = selectedId !== undefined && selectedId !== null && server.id === selectedId;
              return (
                <button
                  key={`${server.vps_id ?? server.id ?? ''}-${server.ip ?? ''}-${i}`}
                  type="button"
                  className={selected ? 'server-row selected' : 'server-row'}
                  disabled={isConnected}
                  aria-current={selected ? 'true' : undefined}
                  onClick={() => choose(server)}
                >
                  <FlagImage country={server.country} />
                  <span className="server-names">
                    <span className="server-city">
                      {place(server)}
                      {server.new && <span className="badge badge-new">{t('servers.new')}</span>}
                    </span>
                    <span className="server-sub">{server.ip}</span>
                  </span>
                  <LoadBar load={server.load} />
                  <LatencyBadge ms={server.ip ? pingResults[server.ip] : null} />
                  {selected ? (
                    <IconCheck width={18} height={18} className="row-mark check" />
                  ) : (
                    <IconChevronRight width={18} height={18} className="row-mark" />
                  )}
                </button>
              );
            })}
          </section>
        ))
      )}
    </section>
  );
}
