import { useEffect, useState } from 'react';
import { appWindow } from '../bridge/bridge';

const ACTIVE_POLL_MS = 1500;
const INACTIVE_POLL_MS = 500;
const BLUR_RECHECK_MS = 400;

// True while the window is shown, not minimised and the document visible.
// A question the window cannot answer counts as visible and not minimised;
// without a window to ask at all it stays true.
export function useWindowActive(): boolean {
  const [active, setActive] = useState(true);
  useEffect(() => {
    let stopped = false;
    let timer: number | undefined;
    let blurTimer: number | undefined;
    let unlisten: (() => void) | undefined;
    let reachable = true;

    const check = async () => {
      if (stopped || !reachable) return;
      window.clearTimeout(timer);
      let visible = true;
      let minimized = false;
      let answered = 0;
      try {
        visible = await appWindow.isVisible();
        answered++;
      } catch {
        visible = true;
      }
      try {
        minimized = await appWindow.isMinimized();
        answered++;
      } catch {
        minimized = false;
      }
      if (stopped) return;
      if (answered === 0 && !window.__CORVANE__) {
        reachable = false;
        setActive(true);
        return;
      }
      const now = visible && !minimized && document.visibilityState !== 'hidden';
      setActive(now);
      timer = window.setTimeout(() => void check(), now ? ACTIVE_POLL_MS : INACTIVE_POLL_MS);
    };

    const onVisibility = () => void check();
    document.addEventListener('visibilitychange', onVisibility);
    appWindow
      .onFocusChanged((focused) => {
        void check();
        if (!focused) {
          window.clearTimeout(blurTimer);
          blurTimer = window.setTimeout(() => void check(), BLUR_RECHECK_MS);
        }
      })
      .then((u) => {
        if (stopped) u();
        else unlisten = u;
      })
      .catch(() => undefined);
    void check();
    return () => {
      stopped = true;
      window.clearTimeout(timer);
      window.clearTimeout(blurTimer);
      document.removeEventListener('visibilitychange', onVisibility);
      unlisten?.();
    };
  }, []);
  return active;
}
