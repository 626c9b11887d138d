import { Logo } from '../components/Logo';
import { useI18n } from '../i18n/I18nProvider';

export function SplashScreen() {
  const { t } = useI18n();
  return (
    <div className="splash page-night" data-screen="splash">
      <Logo size={96} />
      <h1 className="splash-name">CORVANE</h1>
      <p className="splash-tagline">{t('splash.tagline')}</p>
      <div className="progress" role="progressbar">
        <div className="progress-bar" />
      </div>
    </div>
  );
}
