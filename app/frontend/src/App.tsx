import { HashRouter, Route, Routes } from 'react-router';
import { AuthProvider } from './auth/AuthProvider';
import { GuestOnly, RequireAuth } from './auth/guards';
import { I18nProvider } from './i18n/I18nProvider';
import { AppLayout } from './layout/AppLayout';
import { ErrorBoundary } from './screens/ErrorBoundary';
import { LoginScreen } from './screens/login/LoginScreen';
import { HomeScreen } from './screens/home/HomeScreen';
import { AccountScreen } from './screens/account/AccountScreen';
import { RegisterScreen } from './screens/register/RegisterScreen';
import { ServersScreen } from './screens/servers/ServersScreen';
import { SettingsScreen } from './screens/settings/SettingsScreen';
import { UpdateBanner } from './update/UpdateBanner';
import { TrayBridge } from './vpn/TrayBridge';
import { VpnProvider } from './vpn/VpnProvider';

export function App() {
  return (
    <I18nProvider>
      <ErrorBoundary>
        <HashRouter>
          <AuthProvider>
            <VpnProvider>
            <UpdateBanner />
            <TrayBridge />
            <Routes>
              <Route
                path="/login"
                element={
                  <GuestOnly>
                    <LoginScreen />
                  </GuestOnly>
                }
              />
              <Route
                path="/register"
                element={
                  <GuestOnly>
                    <RegisterScreen />
                  </GuestOnly>
                }
              />
              <Route
                path="/"
                element={
                  <RequireAuth>
                    <AppLayout />
                  </RequireAuth>
                }
              >
                <Route index element={<HomeScreen />} />
                <Route path="servers" element={<ServersScreen />} />
                <Route path="settings" element={<SettingsScreen />} />
                <Route path="account" element={<AccountScreen />} />
              </Route>
            </Routes>
            </VpnProvider>
          </AuthProvider>
        </HashRouter>
      </ErrorBoundary>
    </I18nProvider>
  );
}
