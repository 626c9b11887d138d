import { describe, expect, test } from 'vitest';
import { App, appHooks } from './support/app';

appHooks();

// The globe alone, once its map data has come in and a frame has drawn it.
async function openGlobe(props: Record<string, unknown> = {}, reducedMotion = false): Promise<App> {
  const app = await App.open({ globeProps: props, reducedMotion, boot: false });
  await app.page.waitForFunction(() => document.querySelector<HTMLElement>('.globe')?.dataset.map === 'settled');
  await app.runFor(16);
  return app;
}

interface ViewState {
  lon: number;
  lat: number;
  zoom: number;
  opacity: string;
  intro: string;
}

const viewOf = (app: App): Promise<ViewState> =>
  app.page.evaluate(() => {
    const el = document.querySelector('.globe') as HTMLElement;
    const d = el.dataset;
    return { lon: Number(d.lon), lat: Number(d.lat), zoom: Number(d.zoom), opacity: el.style.opacity, intro: d.intro ?? '' };
  });

// Hands the globe new properties and waits until it has them.
async function setProps(app: App, props: Record<string, unknown>): Promise<void> {
  await app.page.evaluate((p) => window.__harness.setProps(p), props);
  await app.page.waitForFunction((p) => {
    const engine = (document.querySelector('.globe') as any).__globe;
    return Object.entries(p).every(([k, v]) => JSON.stringify(engine.p[k]) === JSON.stringify(v));
  }, props);
}

const limitsReported = (app: App) => app.page.evaluate(() => window.__harness.zoomLimits.splice(0));

// The colour of the land layer at a place, or null where it is not on the canvas.
const landPixel = (app: App, lon: number, lat: number) =>
  app.page.evaluate(
    ([lon, lat]) => {
      const el = document.querySelector('.globe') as HTMLElement & { __globe: { pointOnCanvas(p: object): { x: number; y: number } | null } };
      const at = el.__globe.pointOnCanvas({ lon, lat });
      if (!at) return null;
      const land = el.querySelector<HTMLCanvasElement>('canvas[data-layer="land"]')!;
      return [...land.getContext('2d')!.getImageData(Math.round(at.x), Math.round(at.y), 1, 1).data];
    },
    [lon, lat] as const,
  );

describe('globe on its own', () => {
  test('the zoom limit is reported once on reaching 5 and once on leaving it, by buttons or wheel', async () => {
    const app = await openGlobe();
    expect(await limitsReported(app)).toEqual([{ atMin: false, atMax: false }]);
    for (let i = 0; i < 9; i++) await app.page.evaluate(() => window.__harness.zoomBy(1.35));
    expect(await limitsReported(app)).toEqual([{ atMin: false, atMax: true }]);
    await app.page.evaluate(() => window.__harness.zoomBy(1 / 1.35));
    expect(await limitsReported(app)).toEqual([{ atMin: false, atMax: false }]);

    await app.runFor(400);
    const wheel = (deltas: number[]) =>
      app.page.evaluate((ds) => {
        const el = document.querySelector('.globe')!;
        for (const deltaY of ds) el.dispatchEvent(new WheelEvent('wheel', { deltaY, clientX: 210, clientY: 260, cancelable: true }));
      }, deltas);
    await wheel([-400, -400, -400, -400, -400, -400, 300, 300]);
    await app.runFor(16);
    expect(await limitsReported(app)).toEqual([
      { atMin: false, atMax: true },
      { atMin: false, atMax: false },
    ]);
    expect((await viewOf(app)).zoom).toBeLessThan(5);
  });

  test.each([
    ['allowed', false],
    ['reduced', true],
  ])('motion %s: the intro and refocusing', async (_name, reduced) => {
    const app = await openGlobe({}, reduced);
    const start = await viewOf(app);
    if (reduced) {
      // No intro: the view stands at the focus, at the rest zoom.
      expect(start).toMatchObject({ opacity: '1', intro: 'done', zoom: 1 });
      expect(start.lon).toBeCloseTo(2.35, 2);
    } else {
      expect(start.intro).toBe('pending');
      expect(start.zoom).toBeLessThan(0.9);
      expect(start.lon).toBeGreaterThan(50);
      await app.runFor(1400);
      expect(await viewOf(app)).toMatchObject({ intro: 'done', zoom: 1 });
    }
    await setProps(app, { focusPoint: { lon: 139.7, lat: 35.7 }, focusKey: '139.7,35.7', focusIntent: 1 });
    await app.runFor(32);
    const soon = await viewOf(app);
    if (reduced) expect(soon.lon).toBeCloseTo(139.7, 2);
    else expect(soon.lon).toBeLessThan(139);
    await app.runFor(700);
    expect((await viewOf(app)).lon).toBeCloseTo(139.7, 2);
  });

  test.each([
    ['allowed', false],
    ['reduced', true],
  ])('motion %s: hidden for 11 s, the globe rearms its intro only when motion is allowed', async (_name, reduced) => {
    const app = await openGlobe({}, reduced);
    await app.runFor(1400);
    await setProps(app, { active: false });
    await app.runFor(11_000);
    await setProps(app, { active: true });
    await app.runFor(16);
    const back = await viewOf(app);
    if (reduced) expect(back).toMatchObject({ intro: 'done', opacity: '1', zoom: 1 });
    else expect(back).toMatchObject({ intro: 'pending', opacity: '1' });
    if (reduced) expect(back.lon).toBeCloseTo(2.35, 2);
    else expect(back.lon).toBeGreaterThan(55);
    await app.runFor(1400);
    expect(await viewOf(app)).toMatchObject({ intro: 'done', zoom: 1 });
  });

  test('solid land fills the continents, highlights the home country and leaves the sea', async () => {
    const app = await openGlobe({ restZoom: 2.2 }, true);
    const paris = await landPixel(app, 2.35, 46.5);
    const berlin = await landPixel(app, 13.4, 52.0);
    const atlantic = await landPixel(app, -20, 45);
    expect(paris?.[3]).toBeGreaterThan(150);
    expect(berlin?.[3]).toBeGreaterThan(150);
    // The home country's tint is lighter than the other land.
    expect(berlin![2]).toBeGreaterThan(paris![2] + 20);
    expect(atlantic?.[3] ?? 0).toBeLessThan(40);
    await app.screenshot('globe-solid');
  });

  test('the dots style draws dots on land only, finer when zoomed in', async () => {
    const app = await openGlobe({ landStyle: 'dots' }, true);
    const count = () =>
      app.page.evaluate(() => {
        const land = document.querySelector<HTMLCanvasElement>('canvas[data-layer="land"]')!;
        const px = land.getContext('2d')!.getImageData(0, 0, land.width, land.height).data;
        let n = 0;
        for (let i = 3; i < px.length; i += 4) if (px[i] > 40) n++;
        return n;
      });
    const dotLevel = () => app.page.evaluate(() => document.querySelector<HTMLElement>('.globe')!.dataset.dotLevel);
    expect(await count()).toBeGreaterThan(1000);
    expect(await dotLevel()).toBe('0');
    expect((await landPixel(app, -35, 40))?.[3] ?? 0).toBeLessThan(40);
    expect(await app.page.evaluate(() => document.querySelector<HTMLElement>('.globe')!.dataset.world)).toBe('idle');
    await app.screenshot('globe-dots');
    // Past 1.6 the world map comes in for the finer grids.
    await app.page.evaluate(() => window.__harness.zoomBy(4));
    await app.page.waitForFunction(() => document.querySelector<HTMLElement>('.globe')?.dataset.world === 'ready');
    await app.runFor(32);
    expect(await dotLevel()).toBe('1');
    expect(await count()).toBeGreaterThan(1000);
    await app.screenshot('globe-dots-zoomed');
  });

  test.each([
    // ring latitude, view latitude, canvas points that are inside, points that are outside
    ['a cap north of 10° seen from 75°', 10, 75, [[200, 200], [200, 103], [150, 130]], [[200, 296]]],
    ['a cap north of 60° seen from the equator', 60, 0, [[200, 104], [230, 110]], [[200, 200], [200, 296]]],
    ['a cap north of 60° seen from 25°', 60, 25, [[200, 125], [200, 104]], [[200, 200]]],
  ] as const)('%s fills its visible part', async (_name, ringLat, viewLat, inside, outside) => {
    const app = await openGlobe({}, true);
    for (const reversed of [false, true]) {
      const ring: Array<[number, number]> = [];
      for (let lon = -180; lon < 180; lon += 5) ring.push([lon, ringLat]);
      if (reversed) ring.reverse();
      const points = [...inside, ...outside] as Array<[number, number]>;
      const alpha = await app.page.evaluate(
        ([r, lat, pts]) => window.__harness.probeRing(r, { lon: 0, lat, cx: 200, cy: 200, R: 100 }, [400, 400], pts),
        [ring, viewLat, points] as const,
      );
      expect(alpha.slice(0, inside.length).every((a) => a === 255)).toBe(true);
      expect(alpha.slice(inside.length).every((a) => a === 0)).toBe(true);
    }
  });

  test.each(['solid', 'dots'])('draw times over 5 s of dragging, %s land', async (landStyle) => {
    const app = await openGlobe({ landStyle }, true);
    // The page's clocks are the test's; the console's timer keeps real time.
    await app.page.evaluate(() => {
      const engine = (document.querySelector('.globe') as any).__globe;
      const draw = engine.draw.bind(engine);
      (window as any).__movingDraws = 0;
      engine.draw = (moving: boolean) => {
        if (!moving) return draw(moving);
        (window as any).__movingDraws++;
        console.time('globe-draw');
        draw(moving);
        console.timeEnd('globe-draw');
      };
    });
    // 5 s of dragging, a move every 16 ms, played by the page's own timers
    // while the clock runs: one round trip instead of one per move.
    await app.page.evaluate(() => {
      const el = document.querySelector('.globe')!;
      const send = (type: string, i: number) =>
        el.dispatchEvent(
          new PointerEvent(type, { clientX: 80 + (i % 60) * 4, clientY: 260 + (i % 20) * 2, pointerId: 1, button: 0, bubbles: true }),
        );
      send('pointerdown', 0);
      for (let i = 1; i <= 312; i++) setTimeout(() => send('pointermove', i), i * 16);
      setTimeout(() => send('pointerup', 312), 313 * 16);
    });
    await app.runFor(313 * 16 + 16);
    const drawn = await app.page.evaluate(() => (window as any).__movingDraws as number);
    const timesOf = () =>
      app.consoleLines.flatMap((line) => {
        const m = /^globe-draw: ([\d.]+) ms$/.exec(line);
        return m ? [Number(m[1])] : [];
      });
    while (timesOf().length < drawn) await new Promise((wake) => app.page.once('console', wake));
    const times = timesOf();
    const sorted = [...times].sort((a, b) => a - b);
    const median = sorted[Math.floor(sorted.length / 2)];
    const p95 = sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.95))];
    console.log(`globe draws while dragging (${landStyle}): ${times.length}, median ${median.toFixed(2)} ms, p95 ${p95.toFixed(2)} ms`);
    expect(times.length).toBeGreaterThan(200);
    expect(median).toBeGreaterThan(0);
  });
});
