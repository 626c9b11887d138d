import { describe, expect, test } from 'vitest';
import { App, appHooks } from './support/app';
import { CATALOGUE, FRANKFURT, PARIS, signedInWith, status } from './support/servers';

appHooks();

// The web view's time zone and languages as the region detection sees them.
const region = (timeZone: string, languages: string[]) => `
  const resolved = Intl.DateTimeFormat.prototype.resolvedOptions;
  Intl.DateTimeFormat.prototype.resolvedOptions = function () {
    return { ...resolved.call(this), timeZone: ${JSON.stringify(timeZone)} };
  };
  Object.defineProperty(navigator, 'languages', { get: () => ${JSON.stringify(languages)} });
`;

const stored = (app: App) =>
  app.page.evaluate(() => JSON.parse(localStorage.getItem('corvane_server') ?? 'null') as { city?: string } | null);

const minutesAgo = (app: App, m: number) => app.page.evaluate((ms) => new Date(Date.now() - ms).toISOString(), m * 60_000);

describe('globe home', () => {
  test.each([
    ['Europe/Paris', ['fr-FR'], 'Paris'],
    ['Etc/Nowhere', ['en'], 'France'],
  ])('first start in %s picks a server near home', async (zone, languages, where) => {
    const app = await App.open({
      answers: { get_auth_status: { value: true }, get_servers: { value: CATALOGUE } },
      initScript: region(zone, languages),
    });
    await app.page.getByRole('button', { name: /^Connect to / }).waitFor();
    const picked = await stored(app);
    if (where === 'Paris') expect(picked?.city).toBe('Paris');
    else expect(CATALOGUE.filter((s) => s.country === 'France').map((s) => s.city)).toContain(picked?.city);
    await app.page.getByRole('heading', { name: 'Where do you want to appear?' }).waitFor();
    await app.runFor(3000);
    await app.screenshot(`globe-idle-${where.toLowerCase()}`);
  });

  test('Cancel within 500 ms of Connect is ignored; after it, it cancels', async () => {
    const app = await App.open({
      answers: { get_auth_status: { value: true }, get_servers: { value: CATALOGUE }, connect_vpn: { hold: true } },
      storage: signedInWith(PARIS),
      initScript: region('Europe/Berlin', ['de-DE']),
    });
    await app.page.getByRole('button', { name: 'Connect to Paris' }).click();
    const cancel = app.page.getByRole('button', { name: 'Cancel' });
    await cancel.click();
    await app.settle();
    expect(app.invokes('disconnect_vpn')).toHaveLength(0);
    await app.page.getByRole('heading', { name: 'Connecting to Paris' }).waitFor();
    await app.screenshot('globe-connecting');
    await app.runFor(500);
    await cancel.click();
    await app.waitForCall('disconnect_vpn');
  });

  test('a failed switch keeps the old tunnel, restores the choice and names the new city', async () => {
    const app = await App.open({
      answers: {
        get_auth_status: { value: true },
        get_servers: { value: CATALOGUE },
        connect_vpn: { error: 'VPN error: Handshake did not complete' },
        // Up long enough that switching is allowed.
        get_vpn_status: { value: status('connected', { server: PARIS, protocol: 'wireguard', connected_since: '2020-01-01T00:00:00Z' }) },
      },
      storage: signedInWith(PARIS, { corvane_protocol: 'wireguard' }),
      initScript: region('Europe/Berlin', ['de-DE']),
    });
    await app.page.getByRole('heading', { name: 'You appear in Paris' }).waitFor();
    await app.runFor(3000);
    await app.screenshot('globe-connected');

    // A click on the Frankfurt pin marks it as the other place.
    const at = await app.page.evaluate(() => {
      const globe = document.querySelector('.globe') as unknown as { __globe: { projected: Array<{ city: string; x: number; y: number }> } };
      const pin = globe.__globe.projected.find((p) => p.city === 'Frankfurt');
      const box = (globe as unknown as HTMLElement).getBoundingClientRect();
      return pin ? { x: box.left + pin.x, y: box.top + pin.y } : null;
    });
    expect(at).not.toBeNull();
    await app.page.mouse.click(at!.x, at!.y);
    await app.page.getByRole('button', { name: 'Connect to Frankfurt' }).click();
    await app.waitForCall('connect_vpn');
    await app.page.getByText('No connection to Frankfurt').waitFor();
    expect((await stored(app))?.city).toBe('Paris');
    expect(app.invokes('connect_vpn')).toMatchObject([{ request: { server_id: String(FRANKFURT.id) } }]);
    await app.screenshot('globe-switch-failed');
  });
});

describe('classic home', () => {
  test('the power button connects, cancels and shows the time connected', async () => {
    const app = await App.open({
      answers: { get_auth_status: { value: true }, get_servers: { value: CATALOGUE }, connect_vpn: { hold: true } },
      storage: signedInWith(PARIS, { corvane_home_view: 'classic' }),
    });
    const power = app.page.locator('.power-button');
    await app.page.getByRole('button', { name: 'Connect', exact: true }).waitFor();
    await app.page.getByText('Your IP is visible').waitFor();
    await app.screenshot('classic-disconnected');
    await power.click();
    await app.page.getByRole('button', { name: 'Cancel', exact: true }).waitFor();
    expect(await app.page.getByRole('status').or(app.page.locator('.status-pill')).first().textContent()).toBe('CONNECTING');
    await app.screenshot('classic-connecting');

    await app.script('get_vpn_status', {
      value: status('connected', { server: PARIS, protocol: 'wireguard', connected_since: await minutesAgo(app, 0) }),
    });
    await app.release('connect_vpn');
    await app.page.getByRole('button', { name: 'Disconnect', exact: true }).waitFor();
    await app.runFor(3000);
    await app.page.getByText(/^00h 00m 0[3-4]s$/).waitFor();
    expect(await app.page.locator('.status-pill').textContent()).toBe('PROTECTED');
    await app.screenshot('classic-connected');
  });

  test('the view picker switches to the globe and stores the choice', async () => {
    const app = await App.open({
      answers: { get_auth_status: { value: true }, get_servers: { value: CATALOGUE } },
      storage: signedInWith(PARIS, { corvane_home_view: 'classic' }),
    });
    await app.page.getByRole('button', { name: 'Home screen view' }).click();
    await app.page.getByRole('button', { name: /Globe/ }).click();
    await app.page.locator('.globe').waitFor();
    expect(await app.page.evaluate(() => localStorage.getItem('corvane_home_view'))).toBe('globe');
  });
});

describe('page background', () => {
  test.each([
    ['globe', 'Home', 'globe', '.globe'],
    ['globe', 'Servers', 'night', '.server-row'],
    ['classic', 'Home', 'night', '.power-button'],
  ])('the %s view on %s stands on the %s gradient', async (view, link, gradient, shown) => {
    const app = await App.open({
      answers: { get_auth_status: { value: true }, get_servers: { value: CATALOGUE } },
      storage: signedInWith(PARIS, { corvane_home_view: view }),
    });
    await app.page.getByRole('link', { name: link }).click();
    await app.page.locator(shown).first().waitFor();
    const [layout, night] = await app.page.evaluate(() => [
      getComputedStyle(document.querySelector('.app-layout')!).backgroundImage,
      getComputedStyle(document.body).backgroundImage,
    ]);
    if (gradient === 'night') {
      expect(layout).toBe(night);
    } else {
      expect(layout).toMatch(/^radial-gradient\(/);
      await app.runFor(3000);
      await app.screenshot('globe-background');
    }
  });
});

