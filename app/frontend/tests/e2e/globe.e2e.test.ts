import { describe, expect, test } from 'vitest';
import { App, appHooks } from './support/app';
import { CATALOGUE, PARIS, signedInWith } from './support/servers';

appHooks();

interface GlobeState {
  lon: number;
  lat: number;
  opacity: string;
}

const globeState = (app: App): Promise<GlobeState> =>
  app.page.evaluate(() => {
    const el = document.querySelector('.globe') as HTMLElement;
    return { lon: Number(el.dataset.lon), lat: Number(el.dataset.lat), opacity: el.style.opacity };
  });

const pinAt = (app: App, city: string) =>
  app.page.evaluate((name) => {
    const el = document.querySelector('.globe') as HTMLElement & { __globe: { projected: Array<{ city: string; x: number; y: number }> } };
    const pin = el.__globe.projected.find((p) => p.city === name);
    const box = el.getBoundingClientRect();
    return pin ? { x: box.left + pin.x, y: box.top + pin.y } : null;
  }, city);

const storedCity = (app: App) =>
  app.page.evaluate(() => (JSON.parse(localStorage.getItem('corvane_server') ?? 'null') as { city?: string } | null)?.city);

async function drag(app: App, from: { x: number; y: number }, dx: number, dy: number, steps = 1): Promise<void> {
  await app.page.mouse.move(from.x, from.y);
  await app.page.mouse.down();
  for (let i = 1; i <= steps; i++) {
    await app.page.mouse.move(from.x + (dx * i) / steps, from.y + (dy * i) / steps);
    await app.runFor(16);
  }
  await app.page.mouse.up();
  await app.runFor(50);
}

async function openGlobe(): Promise<App> {
  const app = await App.open({
    answers: { get_auth_status: { value: true }, get_servers: { value: CATALOGUE } },
    storage: signedInWith(PARIS, { corvane_protocol: 'wireguard' }),
  });
  await app.page.getByRole('button', { name: 'Connect to Paris' }).waitFor();
  // The intro waits for the map data, then runs out.
  await app.page.waitForFunction(() => document.querySelector<HTMLElement>('.globe')?.dataset.map === 'settled');
  await app.runFor(3000);
  return app;
}

describe('globe interaction', () => {
  test('a 3-px drag is a click on the pin; 5 px turns the globe and picks nothing', async () => {
    const app = await openGlobe();
    const before = await globeState(app);
    const frankfurt = (await pinAt(app, 'Frankfurt'))!;
    expect(frankfurt).not.toBeNull();
    await drag(app, frankfurt, 5, 0);
    const turned = await globeState(app);
    expect(turned.lon).toBeLessThan(before.lon);
    expect(await storedCity(app)).toBe('Paris');

    await drag(app, (await pinAt(app, 'Frankfurt'))!, 3, 0);
    expect(await storedCity(app)).toBe('Frankfurt');
  });

  test('dragging never takes the centre above 75° of latitude', async () => {
    const app = await openGlobe();
    await drag(app, { x: 210, y: 200 }, 0, 300, 10);
    await app.runFor(2000);
    expect((await globeState(app)).lat).toBe(75);
    await drag(app, { x: 210, y: 400 }, 0, -600, 10);
    await app.runFor(2000);
    expect((await globeState(app)).lat).toBe(-60);
  });

  test('the zoom buttons stop at the limits and come back', async () => {
    const app = await openGlobe();
    const zoomIn = app.page.getByRole('button', { name: 'Zoom in' });
    const zoomOut = app.page.getByRole('button', { name: 'Zoom out' });
    for (let i = 0; i < 12 && (await zoomIn.isEnabled()); i++) {
      await zoomIn.click();
      await app.runFor(400);
    }
    expect(await zoomIn.isDisabled()).toBe(true);
    await zoomOut.click();
    await app.runFor(400);
    expect(await zoomIn.isEnabled()).toBe(true);
    for (let i = 0; i < 12 && (await zoomOut.isEnabled()); i++) {
      await zoomOut.click();
      await app.runFor(400);
    }
    expect(await zoomOut.isDisabled()).toBe(true);
  });

  test('hidden for 11 s, the globe replays its intro when it comes back', async () => {
    const app = await openGlobe();
    const rest = await globeState(app);
    expect(rest.opacity).toBe('1');
    await app.page.evaluate(() => {
      const fake = (window as any).__fakeBridge;
      fake.state.visible = false;
      fake.setFocused(false);
    });
    await app.runFor(600);
    await app.runFor(11_000);
    expect((await globeState(app)).opacity).toBe('0');
    await app.page.evaluate(() => {
      const fake = (window as any).__fakeBridge;
      fake.state.visible = true;
      fake.setFocused(true);
    });
    await app.runFor(600);
    expect((await globeState(app)).opacity).toBe('1');
    await app.runFor(1500);
    const back = await globeState(app);
    expect(back.lon).toBeCloseTo(rest.lon, 1);
    expect(back.lat).toBeCloseTo(rest.lat, 1);
    await app.screenshot('globe-after-intro');
  });

  test('draw times over 5 s of dragging are reported; draws slower than 9 ms turn lite mode on', async () => {
    const app = await openGlobe();
    // The page's clock stands still while a draw runs, so the cost of each
    // land draw is added to the engine's own clock: first 1 ms, then 12 ms.
    await app.page.evaluate(() => {
      const el = document.querySelector('.globe') as any;
      const engine = el.__globe;
      const w = window as any;
      w.__drawCost = 1;
      engine.drawTimes.length = 0;
      let offset = 0;
      engine.now = () => performance.now() + offset;
      const drawLand = engine.drawLand.bind(engine);
      engine.drawLand = (lite: boolean) => {
        offset += w.__drawCost;
        drawLand(lite);
      };
    });
    const lite = () => app.page.evaluate(() => (document.querySelector('.globe') as HTMLElement).dataset.lite);
    await app.page.mouse.move(100, 250);
    await app.page.mouse.down();
    for (let i = 1; i <= 300; i++) {
      await app.page.mouse.move(100 + (i % 100) * 2, 250);
      await app.runFor(16);
      if (i === 150) {
        expect(await lite()).toBe('off');
        await app.page.evaluate(() => ((window as any).__drawCost = 12));
      }
    }
    expect(await lite()).toBe('on');
    await app.page.mouse.up();
    const times = await app.page.evaluate(() => [...(document.querySelector('.globe') as any).__globe.drawTimes] as number[]);
    const sorted = [...times].sort((a, b) => a - b);
    const median = sorted[Math.floor(sorted.length / 2)];
    const p95 = sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.95))];
    console.log(`globe draws while dragging: ${times.length}, median ${median.toFixed(1)} ms, p95 ${p95.toFixed(1)} ms`);
    expect(times.length).toBeGreaterThan(100);
    // At most one draw per 15 ms of page time.
    expect(times.length).toBeLessThanOrEqual(Math.ceil((300 * 16) / 15));
  });
});
