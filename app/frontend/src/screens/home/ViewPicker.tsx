import { useEffect, useRef, useState } from 'react';
import { IconChevronDown, IconGlobe, IconShieldCheck } from '../../components/icons';
import { useHomeView, type GlobeStyle, type HomeView } from '../../home/homeView';
import { useI18n } from '../../i18n/I18nProvider';

const VIEWS: ReadonlyArray<{ view: HomeView; title: string; hint: string; Icon: typeof IconGlobe }> = [
  { view: 'classic', title: 'globe.viewClassic', hint: 'globe.classicHint', Icon: IconShieldCheck },
  { view: 'globe', title: 'globe.viewGlobe', hint: 'globe.globeHint', Icon: IconGlobe },
];
const STYLES: ReadonlyArray<{ style: GlobeStyle; title: string }> = [
  { style: 'dots', title: 'globe.styleDots' },
  { style: 'solid', title: 'globe.styleSolid' },
];

export function ViewPicker({ compact }: { compact: boolean }) {
  const { t } = useI18n();
  const { view, style, setView, setStyle } = useHomeView();
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const dialog = useRef<HTMLDivElement>(null);

  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) button.current?.focus();
  };

  useEffect(() => {
    if (!open) return;
    dialog.current?.querySelector<HTMLButtonElement>('[aria-pressed="true"]')?.focus();
    const onDown = (e: MouseEvent) => {
      const target = e.target as Node;
      if (!dialog.current?.contains(target) && !button.current?.contains(target)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') close(true);
    };
    document.addEventListener('mousedown', onDown);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onDown);
      document.removeEventListener('keydown', onKey);
    };
  }, [open]);

  const Current = view === 'classic' ? IconShieldCheck : IconGlobe;
  return (
    <div className="view-picker">
      <button
        ref={button}
        type="button"
        className={compact ? 'round-button' : 'view-picker-button'}
        aria-label={t('globe.viewPick')}
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        <Current width={18} height={18} />
        {!compact && <span>{t(view === 'classic' ? 'globe.viewClassic' : 'globe.viewGlobe')}</span>}
        {!compact && <IconChevronDown width={14} height={14} />}
      </button>
      {open && (
        <div ref={dialog} className="view-picker-dialog" role="dialog" aria-label={t('globe.viewPick')}>
          <div className="view-picker-title">{t('globe.viewPick')}</div>
          {VIEWS.map(({ view: v, title, hint, Icon }) => (
            <button
              key={v}
              type="button"
              className="view-option"
              aria-pressed={view === v}
              onClick={() => {
                setView(v);
                close(true);
              }}
            >
              <Icon width={20} height={20} />
              <span className="view-option-text">
                <strong>{t(title)}</strong>
                <small>{t(hint)}</small>
              </span>
            </button>
          ))}
          <div className="view-picker-title">{t('globe.styleTitle')}</div>
          <div className="style-options">
            {STYLES.map(({ style: s, title }) => (
              <button key={s} type="button" className="style-option" aria-pressed={style === s} onClick={() => setStyle(s)}>
                {t(title)}
              </button>
            ))}
          </div>
        </div>
      )}
    </div>
  );
}
