import type { Page } from 'playwright-core';
import { describe, expect, test } from 'vitest';
import { App, appHooks } from './support/app';
import type { FakeScript } from './support/fakeBridge';

const EMAIL = 'user@corvane.test';
const ASKS_2FA = { login: { value: { access_token: null, requires_2fa: true } } };

appHooks();

async function openTwoFactor(answers: FakeScript = {}): Promise<App> {
  const opened = await App.open({ answers: { ...ASKS_2FA, ...answers } });
  await opened.signIn(EMAIL, 'Secret-pass1');
  await opened.page.locator('[data-screen="two-factor"]').waitFor();
  return opened;
}

const boxes = (page: Page) => page.locator('.code-box');
const values = (page: Page) => boxes(page).evaluateAll((els) => els.map((e) => (e as HTMLInputElement).value));
const focused = (page: Page) =>
  page.evaluate(() => [...document.querySelectorAll('.code-box')].indexOf(document.activeElement as Element));

function paste(page: Page, text: string): Promise<void> {
  return page.evaluate((t) => {
    const data = new DataTransfer();
    data.setData('text/plain', t);
    document.activeElement?.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, text);
}

describe('two-factor step', () => {
  test.each([
    ['no counters', {}, '5 attempts remaining', '3 attempts remaining'],
    ['its counters', { attempts_remaining: 4, backup_attempts_remaining: 1 }, '4 attempts remaining', '1 attempt remaining'],
  ])('a sign-in asking for a second factor with %s shows them', async (_, counts, codes, backups) => {
    const app = await openTwoFactor({ login: { value: { access_token: null, requires_2fa: true, ...counts } } });
    await app.page.getByText(codes, { exact: true }).waitFor();
    if (Object.keys(counts).length === 0) await app.screenshot('two-factor');
    await app.page.getByRole('button', { name: 'Use backup code instead' }).click();
    await app.page.getByText('Enter one of your backup codes').waitFor();
    await app.page.getByText(backups, { exact: true }).waitFor();
  });

  test('pasting "123 456" fills the boxes and sends the code at once', async () => {
    const app = await openTwoFactor({ verify_login_2fa: { value: { access_token: '<token>' } } });
    await paste(app.page, '123 456');
    await app.page.locator('.bottom-nav').waitFor();
    expect(app.invokes('verify_login_2fa')).toEqual([{ email: EMAIL, token: '123456' }]);
  });

  test('pasting five digits or typing a letter changes nothing; digits move on, Backspace moves back', async () => {
    const app = await openTwoFactor();
    const { page } = app;
    expect(await focused(page)).toBe(0);
    await paste(page, '12 345');
    await page.keyboard.press('a');
    await app.settle();
    expect(await values(page)).toEqual(['', '', '', '', '', '']);
    expect(app.invokes('verify_login_2fa')).toHaveLength(0);

    await page.keyboard.press('1');
    await page.keyboard.press('2');
    expect(await values(page)).toEqual(['1', '2', '', '', '', '']);
    expect(await focused(page)).toBe(2);
    await boxes(page).nth(1).press('7');
    expect(await values(page)).toEqual(['1', '7', '', '', '', '']);
    await boxes(page).nth(3).press('Backspace');
    expect(await focused(page)).toBe(2);
  });

  test('a wrong code clears the boxes, focuses the first and shows the tries left', async () => {
    const app = await openTwoFactor({
      verify_login_2fa: [
        { value: { access_token: null, attempts_remaining: 2 } },
        { error: 'Authentication error: Invalid 2FA code.' },
      ],
    });
    const { page } = app;
    await paste(page, '111111');
    await page.getByText('2 attempts remaining', { exact: true }).waitFor();
    expect(await values(page)).toEqual(['', '', '', '', '', '']);
    expect(await focused(page)).toBe(0);

    await paste(page, '222222');
    await page.getByRole('alert').getByText('Wrong code. Check your authenticator app and try again.').waitFor();
    expect(await values(page)).toEqual(['', '', '', '', '', '']);
    await page.getByText('2 attempts remaining', { exact: true }).waitFor();
  });

  test('a backup code is sent trimmed; a failure clears it and updates the tries left', async () => {
    const app = await openTwoFactor({
      verify_backup_code: [{ value: { access_token: null, backup_attempts_remaining: 1 } }, { value: { access_token: '<token>' } }],
    });
    const { page } = app;
    await page.getByRole('button', { name: 'Use backup code instead' }).click();
    const input = page.getByPlaceholder('Enter backup code');
    const verify = page.getByRole('button', { name: 'Verify Backup Code' });
    await input.fill('   ');
    expect(await verify.isDisabled()).toBe(true);
    await input.fill('  abcd-1234 ');
    await verify.click();
    await page.getByText('1 attempt remaining', { exact: true }).waitFor();
    expect(await input.inputValue()).toBe('');
    await input.fill('efgh-5678');
    await verify.click();
    await page.locator('.bottom-nav').waitFor();
    expect(app.invokes('verify_backup_code')).toEqual([
      { email: EMAIL, code: 'abcd-1234' },
      { email: EMAIL, code: 'efgh-5678' },
    ]);
  });

  test('"Back" returns to the sign-in form and clears the error', async () => {
    const app = await openTwoFactor({ verify_login_2fa: { error: 'Authentication error: Invalid 2FA code.' } });
    const { page } = app;
    await paste(page, '333333');
    await page.getByRole('alert').waitFor();
    await page.getByRole('button', { name: 'Back', exact: true }).click();
    await page.locator('[data-screen="login"]').waitFor();
    expect(await page.getByRole('alert').count()).toBe(0);
  });
});
