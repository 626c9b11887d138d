import type { MouseEvent } from 'react';
import { appWindow } from '../bridge/bridge';
import { IconMinus, IconX } from '../components/icons';
import { useI18n } from '../i18n/I18nProvider';

const ignore = () => undefined;

// The window has no frame of its own: this strip moves it, and its two
// buttons minimise it or close it (which hides it to the tray).
export function TitleBar() {
  const { t } = useI18n();
  const onMouseDown = (e: MouseEvent<HTMLDivElement>) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest('button')) return;
    appWindow.startDragging().catch(ignore);
  };
  return (
    <div className="titlebar" data-drag-region="" onMouseDown={onMouseDown}>
      <button
        type="button"
        className="titlebar-button"
        aria-label={t('a11y.minimize')}
        onClick={() => appWindow.minimize().catch(ignore)}
      >
        <IconMinus width={16} height={16} />
      </button>
      <button
        type="button"
        className="titlebar-button titlebar-close"
        aria-label={t('a11y.close')}
        onClick={() => appWindow.close().catch(ignore)}
      >
        <IconX width={16} height={16} />
      </button>
    </div>
  );
}
