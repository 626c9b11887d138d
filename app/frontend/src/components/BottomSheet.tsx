import { useEffect, useRef, type ReactNode } from 'react';
import { useI18n } from '../i18n/I18nProvider';
import { IconX } from './icons';

interface Props {
  open: boolean;
  title: string;
  icon?: ReactNode;
  tone?: 'accent' | 'amber' | 'red';
  busy?: boolean;
  // Shows a close button in the head.
  closable?: boolean;
  onClose: () => void;
  children: ReactNode;
}

const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => !(el as HTMLButtonElement).disabled && el.offsetParent !== null && el.tabIndex >= 0,
  );
}

// A modal sheet from the bottom edge. Tab stays inside it; Escape and the
// backdrop close it unless it is busy; focus returns where it came from.
export function BottomSheet({ open, title, icon, tone = 'accent', busy = false, closable = false, onClose, children }: Props) {
  const { t } = useI18n();
  const sheet = useRef<HTMLDivElement>(null);
  const busyRef = useRef(busy);
  busyRef.current = busy;
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    if (!open) return;
    const before = document.activeElement as HTMLElement | null;
    const root = sheet.current!;
    const first = focusables(root).find((el) => !el.classList.contains('sheet-close'));
    first?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        if (!busyRef.current) closeRef.current();
        return;
      }
      if (e.key !== 'Tab') return;
      const items = focusables(root);
      e.preventDefault();
      if (items.length === 0) return;
      const at = items.indexOf(document.activeElement as HTMLElement);
      const next = e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at === -1 || at === items.length - 1 ? 0 : at + 1;
      items[next].focus();
    };
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      before?.focus?.();
    };
  }, [open]);

  if (!open) return null;
  return (
    <div className="sheet-layer">
      <div className="sheet-backdrop" data-testid="sheet-backdrop" onClick={() => !busy && onClose()} />
      <div ref={sheet} className="sheet" role="dialog" aria-modal="true" aria-label={title}>
        <div className="sheet-grip" />
        <div className="sheet-head">
          {icon && <span className={`sheet-icon sheet-icon-${tone}`}>{icon}</span>}
          <h2>{title}</h2>
          {closable && (
            <button type="button" className="sheet-close" aria-label={t('a11y.close')} disabled={busy} onClick={onClose}>
              <IconX width={18} height={18} />
            </button>
          )}
        </div>
        {children}
      </div>
    </div>
  );
}
