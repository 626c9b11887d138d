import { useState, type InputHTMLAttributes } from 'react';
import { useI18n } from '../i18n/I18nProvider';
import { IconEye, IconEyeOff } from './icons';

type Props = Omit<InputHTMLAttributes<HTMLInputElement>, 'type'>;

export function PasswordInput(props: Props) {
  const { t } = useI18n();
  const [visible, setVisible] = useState(false);
  return (
    <div className="input-wrap">
      <input {...props} type={visible ? 'text' : 'password'} className="input input-with-button" />
      <button
        type="button"
        className="input-button"
        aria-label={t(visible ? 'a11y.hidePassword' : 'a11y.showPassword')}
        onClick={() => setVisible((v) => !v)}
      >
        {visible ? <IconEyeOff width={18} height={18} /> : <IconEye width={18} height={18} />}
      </button>
    </div>
  );
}
