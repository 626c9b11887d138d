import { describe, expect, test } from 'vitest';
import { App, appHooks } from './support/app';

appHooks();

describe('login screen', () => {
  test('a password sign-in passes the fields as typed and opens "/" without loading the account', async () => {
    const app = await App.open({ answers: { login: { value: { access_token: '<token>', requires_2fa: null } } } });
    await app.page.locator('[data-screen="login"]').waitFor();
    await app.screenshot('login');
    await app.signIn('User@Corvane.test', ' Pa55 word!');
    await app.page.locator('.bottom-nav').waitFor();
    await app.settle();
    expect(app.invokes('login')).toEqual([{ email: 'User@Corvane.test', password: ' Pa55 word!' }]);
    expect(app.invokes('get_account_info')).toHaveLength(0);
  });

  test('an empty field sends nothing', async () => {
    const app = await App.open();
    await app.page.getByPlaceholder('you@example.com').fill('user@corvane.test');
    await app.page.getByRole('button', { name: 'Sign In' }).click();
    await app.settle();
    expect(app.invokes('login')).toHaveLength(0);
  });

  test.each([
    ['Authentication error: Invalid username or password', 'Wrong email or password.'],
    ['Network error: All API domains are unreachable', "Can't reach Corvane. Check your internet connection and try again."],
    ['Authentication error: Account locked until tomorrow', 'Account locked until tomorrow'],
  ])('a failed sign-in (%j) shows %j; typing clears it', async (rejection, shown) => {
    const app = await App.open({ answers: { login: { error: rejection } } });
    await app.signIn('user@corvane.test', 'wrong');
    const alert = app.page.getByRole('alert');
    await alert.getByText(shown, { exact: true }).waitFor();
    await app.page.getByPlaceholder('Enter your password').press('x');
    await alert.waitFor({ state: 'detached' });
  });

  test('an answer with neither token nor second factor counts as a failed sign-in', async () => {
    const app = await App.open({ answers: { login: { value: { access_token: null, requires_2fa: false } } } });
    await app.signIn('user@corvane.test', 'Secret-pass1');
    await app.page.getByRole('alert').getByText('Something went wrong. Please try again.').waitFor();
    expect(app.page.url()).toMatch(/#\/login$/);
  });

  test.each([
    ['the website the program chose', { value: 'https://www.corvane.test' }, 'https://www.corvane.test/forgot'],
    ['the built-in website when asking fails', { error: 'Internal error: no answer' }, 'https://corvane.example/forgot'],
  ])('"Forgot password?" opens %s', async (_, websiteAnswer, url) => {
    const app = await App.open({ answers: { get_website_url: websiteAnswer } });
    const link = app.page.getByRole('button', { name: 'Forgot password?' });
    expect(await link.getAttribute('tabindex')).toBe('-1');
    await link.click();
    await app.waitForCall('open_url');
    expect(app.invokes('open_url')).toEqual([{ url }]);
  });

  test('Google sign-in opens "/" and loads the account', async () => {
    const app = await App.open({ answers: { google_login: { value: { access_token: '<token>' } } } });
    await app.page.getByRole('button', { name: 'Continue with Google' }).click();
    await app.page.locator('.bottom-nav').waitFor();
    await app.waitForCall('get_account_info');
  });

  test.each([
    ['Authentication error: Google sign-in timed out', 'Google sign-in took too long. Please try again.'],
    ['Authentication error: No authorization code received', 'Google sign-in failed. Please try again.'],
  ])('a failed Google sign-in (%j) shows %j', async (rejection, shown) => {
    const app = await App.open({ answers: { google_login: { error: rejection } } });
    await app.page.getByRole('button', { name: 'Continue with Google' }).click();
    await app.page.getByRole('alert').getByText(shown, { exact: true }).waitFor();
    expect(await app.page.getByRole('button', { name: 'Continue with Google' }).isEnabled()).toBe(true);
  });
});
