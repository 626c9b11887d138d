import type { ClipboardEvent, KeyboardEvent, RefObject } from 'react';

export const CODE_LENGTH = 6;
export const EMPTY_CODE: readonly string[] = Array.from({ length: CODE_LENGTH }, () => '');

interface Props {
  digits: readonly string[];
  onChange: (digits: string[]) => void;
  readOnly: boolean;
  boxRefs: RefObject<(HTMLInputElement | null)[]>;
}

// Six one-digit boxes. Only digits are taken; a pasted code fills all
// boxes when it holds exactly six digits and is ignored otherwise.
export function CodeBoxes({ digits, onChange, readOnly, boxRefs }: Props) {
  const refs = boxRefs;
  const focusBox = (i: number) => refs.current?.[i]?.focus();

  const onBoxChange = (i: number, value: string) => {
    if (!/^\d*$/.test(value)) return;
    const next = [...digits];
    // Typing into a filled box: the new digit wins wherever the caret was.
    const typed = value.length > 1 && digits[i] !== '' ? value.replace(digits[i], '') : value;
    next[i] = typed.slice(-1);
    onChange(next);
    if (next[i] !== '' && i < CODE_LENGTH - 1) focusBox(i + 1);
  };

  const onKeyDown = (i: number, e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Backspace' && digits[i] === '' && i > 0) {
      e.preventDefault();
      focusBox(i - 1);
    }
  };

  const onPaste = (e: ClipboardEvent<HTMLDivElement>) => {
    e.preventDefault();
    if (readOnly) return;
    const pasted = (e.clipboardData.getData('text').match(/\d/g) ?? []).slice(0, CODE_LENGTH);
    if (pasted.length !== CODE_LENGTH) return;
    onChange(pasted);
    focusBox(CODE_LENGTH - 1);
  };

  return (
    <div className="code-row" onPaste={onPaste}>
      {digits.map((digit, i) => (
        <input
          key={i}
          ref={(el) => {
            if (refs.current) refs.current[i] = el;
          }}
          className="code-box"
          inputMode="numeric"
          autoComplete="one-time-code"
          value={digit}
          readOnly={readOnly}
          autoFocus={i === 0}
          onChange={(e) => onBoxChange(i, e.target.value)}
          onKeyDown={(e) => onKeyDown(i, e)}
        />
      ))}
    </div>
  );
}
