import { NavLink } from 'react-router';
import { IconShieldCheck, IconUserCircle, IconWorld } from '../components/icons';
import { useI18n } from '../i18n/I18nProvider';

const ITEMS = [
  { to: '/', label: 'nav.home', Icon: IconShieldCheck, end: true },
  { to: '/servers', label: 'nav.servers', Icon: IconWorld, end: false },
  { to: '/account', label: 'nav.profile', Icon: IconUserCircle, end: false },
] as const;

export function BottomNav() {
  const { t } = useI18n();
  return (
    <nav className="bottom-nav">
      {ITEMS.map(({ to, label, Icon, end }) => (
        <NavLink key={to} to={to} end={end} className={({ isActive }) => (isActive ? 'nav-item active' : 'nav-item')}>
          <Icon width={22} height={22} />
          <span>{t(label)}</span>
        </NavLink>
      ))}
    </nav>
  );
}
