import type { Page } from 'playwright-core';
import { describe, expect, test } from 'vitest';
import { App, appHooks } from './support/app';
import type { FakeScript } from './support/fakeBridge';

appHooks();

async function openRegister(answers: FakeScript = {}): Promise<App> {
  const opened = await App.open({ answers });
  await opened.page.getByRole('link', { name: 'Sign up' }).click();
  await opened.page.locator('[data-screen="register"]').waitFor();
  return opened;
}

async function fill(page: Page, email: string, password: string, confirmation: string): Promise<void> {
  await page.getByPlaceholder('Email address').fill(email);
  await page.getByPlaceholder('Password', { exact: true }).fill(password);
  await page.getByPlaceholder('Confirm password').fill(confirmation);
}

const rules = (page: Page) => page.locator('.rule').allInnerTexts();
const createButton = (page: Page) => page.getByRole('button', { name: 'Create Account' });

describe('register screen', () => {
  test.each([
    ['', '', null, false],
    ['abcd1234', 'abcd1234', ['✓ 8+', '• A-Z', '• !@#'], false],
    ['ABCDEFGH', 'ABCDEFGH', ['✓ 8+', '✓ A-Z', '• !@#'], false],
    ['Abcd123!', 'Abcd123?', ['✓ 8+', '✓ A-Z', '✓ !@#'], false],
    ['Abcd123!', 'Abcd123!', ['✓ 8+', '✓ A-Z', '✓ !@#'], true],
  ])('password %j confirmed as %j shows %j; submit enabled: %s', async (password, confirmation, shown, enabled) => {
    const app = await openRegister();
    const { page } = app;
    await fill(page, 'new@corvane.test', password, confirmation);
    if (shown === null) {
      await page.getByText('8+ chars, 1 uppercase, 1 special').waitFor();
    } else {
      expect(await rules(page)).toEqual(shown);
    }
    const mismatch = page.getByText('Passwords do not match');
    expect(await mismatch.count()).toBe(confirmation !== '' && confirmation !== password ? 1 : 0);
    expect(await createButton(page).isEnabled()).toBe(enabled);
    if (enabled) await app.screenshot('register');
  });

  test('a registration shows the confirmation step; "Get Started" opens "/"', async () => {
    const app = await openRegister({ register: { value: { access_token: '<token>' } } });
    const { page } = app;
    await fill(page, 'new@corvane.test', 'Abcd123!', 'Abcd123!');
    await createButton(page).click();
    await page.getByText('Account created!').waitFor();
    await page.getByText('new@corvane.test').waitFor();
    expect(page.url()).toMatch(/#\/register$/);
    expect(app.invokes('register')).toEqual([{ email: 'new@corvane.test', password: 'Abcd123!' }]);

    await page.getByRole('button', { name: 'Get Started' }).click();
    await page.locator('.bottom-nav').waitFor();
  });

  test.each([
    [{ error: 'Authentication error: User already exists' }, 'This email already has an account. Sign in instead.'],
    [{ value: { access_token: null } }, 'Something went wrong. Please try again.'],
  ])('a failed registration (%j) shows %j and stays on the form', async (answer, shown) => {
    const app = await openRegister({ register: answer });
    const { page } = app;
    await fill(page, 'new@corvane.test', 'Abcd123!', 'Abcd123!');
    await createButton(page).click();
    await page.getByRole('alert').getByText(shown, { exact: true }).waitFor();
    expect(await page.locator('[data-screen="register"]').count()).toBe(1);
  });

  test('"Sign in" leads back to the login screen', async () => {
    const app = await openRegister();
    await app.page.getByRole('link', { name: 'Sign in' }).click();
    await app.page.locator('[data-screen="login"]').waitFor();
  });
});
