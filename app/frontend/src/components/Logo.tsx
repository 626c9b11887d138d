export const LOGO_URL = '/assets/images/logo.png';

export function Logo({ size = 64 }: { size?: number }) {
  return <img className="logo" src={LOGO_URL} width={size} height={size} alt="Corvane" draggable={false} />;
}
