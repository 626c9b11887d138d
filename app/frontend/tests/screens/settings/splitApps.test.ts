import { describe, expect, test } from 'vitest';
import { appFileName, pickable, readRunningApps, withApp, withoutApp } from '../../../src/screens/settings/splitApps';

describe('split-tunnel app list', () => {
  test.each([
    ['C:\\Program Files\\Mozilla Firefox\\firefox.exe', 'firefox.exe'],
    ['  /usr/bin/steam  ', 'steam'],
    ['chrome.exe', 'chrome.exe'],
    ['C:\\Games\\', ''],
    ['   ', ''],
  ])('%j adds %j', (typed, name) => expect(appFileName(typed)).toBe(name));

  test('a full path adds its file name; the same name in capitals is refused; blanks add nothing', () => {
    const once = withApp([], 'C:\\Program Files\\Mozilla Firefox\\firefox.exe');
    expect(once).toEqual(['firefox.exe']);
    expect(withApp(once!, 'FIREFOX.EXE')).toBeNull();
    expect(withApp(once!, 'D:/other/Firefox.exe')).toBeNull();
    expect(withApp(once!, 'C:\\dir\\')).toBeNull();
  });

  test('removal matches exactly', () => {
    expect(withoutApp(['Steam.exe', 'steam.exe', 'a.exe'], 'steam.exe')).toEqual(['Steam.exe', 'a.exe']);
  });

  test('the picker hides listed apps ignoring case and filters by the search text', () => {
    const running = readRunningApps([
      { name: 'Firefox.exe', path: 'C:\\f\\Firefox.exe' },
      { name: 'Telegram.exe' },
      { name: 'telegram-updater.exe', path: null },
      { path: 'no name' },
      'junk',
    ]);
    expect(running.map((a) => a.name)).toEqual(['Firefox.exe', 'Telegram.exe', 'telegram-updater.exe']);
    expect(pickable(running, ['firefox.exe'], '').map((a) => a.name)).toEqual(['Telegram.exe', 'telegram-updater.exe']);
    expect(pickable(running, [], ' TELE ').map((a) => a.name)).toEqual(['Telegram.exe', 'telegram-updater.exe']);
    expect(readRunningApps({ apps: [] })).toEqual([]);
  });
});
