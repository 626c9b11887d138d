import { mapErrorText } from '../errors/mapErrorText';
import { useI18n } from '../i18n/I18nProvider';
import { IconAlert } from './icons';

// Command errors reach the user only through the one mapping.
export function ErrorAlert({ error }: { error: string | null }) {
  const { t } = useI18n();
  if (!error) return null;
  return (
    <div className="alert" role="alert">
      <IconAlert className="alert-icon" />
      <span>{mapErrorText(t, error)}</span>
    </div>
  );
}
