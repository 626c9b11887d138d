import { Outlet, useLocation } from 'react-router';
import { useHomeView } from '../home/homeView';
import { BottomNav } from './BottomNav';
import { TitleBar } from './TitleBar';

export function AppLayout() {
  const { pathname } = useLocation();
  const { view } = useHomeView();
  const navHidden = pathname === '/settings';
  const background = pathname === '/' && view === 'globe' ? 'page-globe' : 'page-night';
  return (
    <div className={`app-layout ${background}`}>
      <TitleBar />
      <main className={navHidden ? 'content content-no-nav' : 'content'}>
        <Outlet />
      </main>
      {!navHidden && <BottomNav />}
    </div>
  );
}
