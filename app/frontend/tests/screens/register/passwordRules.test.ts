import { expect, test } from 'vitest';
import { PASSWORD_RULES, meetsPasswordRules } from '../../../src/screens/register/passwordRules';

// [8+, A-Z, !@#]
test.each([
  ['', [false, false, false]],
  ['abcd1234', [true, false, false]],
  ['ABCDEFGH', [true, true, false]],
  ['Abc!', [false, true, true]],
  ['Abcdefg!', [true, true, true]],
  ['Abcdefg ', [true, true, true]],
  ['pässwört', [true, false, true]],
  ['😀😀😀😀', [false, false, true]],
])('%j meets %j', (password, met) => {
  expect(PASSWORD_RULES.map((r) => r.label)).toEqual(['8+', 'A-Z', '!@#']);
  expect(PASSWORD_RULES.map((r) => r.test(password))).toEqual(met);
  expect(meetsPasswordRules(password)).toBe(met.every(Boolean));
});
