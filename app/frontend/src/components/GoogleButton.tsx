import { GoogleMark } from './icons';
import { Spinner } from './Spinner';

export function GoogleButton({ label, busy, onClick }: { label: string; busy: boolean; onClick: () => void }) {
  return (
    <button type="button" className="btn btn-secondary" onClick={onClick} disabled={busy}>
      {busy ? <Spinner /> : <GoogleMark />}
      <span>{label}</span>
    </button>
  );
}
