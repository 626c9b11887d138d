export interface PasswordRule {
  label: string;
  test: (password: string) => boolean;
}

// Shown while typing and required for submitting, in this order.
export const PASSWORD_RULES: readonly PasswordRule[] = [
  { label: '8+', test: (p) => [...p].length >= 8 },
  { label: 'A-Z', test: (p) => /[A-Z]/.test(p) },
  { label: '!@#', test: (p) => /[^a-zA-Z0-9]/.test(p) },
];

export function meetsPasswordRules(password: string): boolean {
  return PASSWORD_RULES.every((rule) => rule.test(password));
}
