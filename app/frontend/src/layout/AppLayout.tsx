import { Outlet, useLocation } from 'react-router';
import { BottomNav } from './BottomNav';
import { TitleBar } from './TitleBar';

export function AppLayout() {
  const { pathname } = useLocation();
  const navHidden = pathname === '/settings';
  return (
    <div className="app-layout page-night">
      <TitleBar />
      <main className={navHidden ? 'content content-no-nav' : 'content'}>
        <Outlet />
      </main>
      {!navHidden && <BottomNav />}
    </div>
  );
}
