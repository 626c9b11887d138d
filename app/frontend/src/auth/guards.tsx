import type { ReactNode } from 'react';
import { Navigate } from 'react-router';
import { SplashScreen } from '../screens/SplashScreen';
import { useAuth } from './AuthProvider';

export function RequireAuth({ children }: { children: ReactNode }) {
  const { isLoading, isAuthenticated } = useAuth();
  if (isLoading) return <SplashScreen />;
  if (!isAuthenticated) return <Navigate to="/login" replace />;
  return children;
}

// After a registration the confirmation step stays on screen although a
// user is signed in; leaving it clears `justRegistered`.
export function GuestOnly({ children }: { children: ReactNode }) {
  const { isLoading, isAuthenticated, justRegistered } = useAuth();
  if (isLoading) return <SplashScreen />;
  if (isAuthenticated && !justRegistered) return <Navigate to="/" replace />;
  return children;
}
