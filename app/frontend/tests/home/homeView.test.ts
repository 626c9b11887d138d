import { describe, expect, test, vi } from 'vitest';
import { GLOBE_STYLE_KEY, HOME_VIEW_KEY, HomeViewStore } from '../../src/home/homeView';
import type { KeyValueStore } from '../../src/storage/browserStore';

function memory(items: Record<string, string> = {}): KeyValueStore & { items: Record<string, string> } {
  return {
    items,
    get: (k) => (Object.hasOwn(items, k) ? items[k] : null),
    set: (k, v) => void (items[k] = v),
    remove: (k) => void delete items[k],
  };
}

describe('home view store', () => {
  test.each([
    [{}, 'globe', 'solid'],
    [{ [HOME_VIEW_KEY]: 'classic', [GLOBE_STYLE_KEY]: 'dots' }, 'classic', 'dots'],
    [{ [HOME_VIEW_KEY]: 'map', [GLOBE_STYLE_KEY]: 'flat' }, 'globe', 'solid'],
  ])('stored %j reads as %s / %s', (items, view, style) => {
    expect(new HomeViewStore(memory(items)).getState()).toEqual({ view, style });
  });

  test('a change writes both keys and notifies; invalid or unchanged values do nothing', () => {
    const store = memory();
    const s = new HomeViewStore(store);
    const listener = vi.fn();
    s.subscribe(listener);
    s.setView('globe');
    s.setView('map');
    s.setStyle('flat');
    expect(listener).not.toHaveBeenCalled();
    expect(store.items).toEqual({});
    s.setStyle('dots');
    expect(listener).toHaveBeenCalledTimes(1);
    expect(store.items).toEqual({ [HOME_VIEW_KEY]: 'globe', [GLOBE_STYLE_KEY]: 'dots' });
  });

  test('a storage that throws gives the defaults and still changes the view', () => {
    const broken: KeyValueStore = {
      get: () => {
        throw new Error('denied');
      },
      set: () => {
        throw new Error('denied');
      },
      remove: () => undefined,
    };
    const s = new HomeViewStore(broken);
    expect(s.getState()).toEqual({ view: 'globe', style: 'solid' });
    s.setView('classic');
    expect(s.getState().view).toBe('classic');
  });
});
