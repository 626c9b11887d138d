import { Component, type ErrorInfo, type ReactNode } from 'react';
import { IconAlert } from '../components/icons';
import { useI18n } from '../i18n/I18nProvider';

function ErrorScreen({ error, onReload }: { error: unknown; onReload: () => void }) {
  const { t } = useI18n();
  const message = error instanceof Error && error.message ? error.message : t('error.unexpected');
  return (
    <div className="error-screen page-night" data-screen="error">
      <IconAlert width={48} height={48} className="error-icon" />
      <h1>{t('error.title')}</h1>
      <p className="error-message">{message}</p>
      <button type="button" className="btn btn-primary" onClick={onReload}>
        {t('error.reload')}
      </button>
    </div>
  );
}

interface State {
  failed: boolean;
  error: unknown;
}

export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { failed: false, error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { failed: true, error };
  }

  componentDidCatch(error: unknown, _info: ErrorInfo): void {
    console.error('Uncaught error:', error);
  }

  private reload = () => {
    this.setState({ failed: false, error: null });
    window.location.hash = '/';
    window.location.reload();
  };

  render() {
    if (this.state.failed) return <ErrorScreen error={this.state.error} onReload={this.reload} />;
    return this.props.children;
  }
}
