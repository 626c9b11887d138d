import { describe, expect, test } from 'vitest';
import { classicDuration, formatSpeed, globeDuration } from '../../src/home/homeFormat';

const since = '2025-03-01T10:00:00Z';
const at = (seconds: number) => Date.parse(since) + seconds * 1000;

describe('home figures', () => {
  test.each([
    [0, '00h 00m 00s', '00:00:00'],
    [3723, '01h 02m 03s', '01:02:03'],
    [100 * 3600 + 59, '100h 00m 59s', '100:00:59'],
    // A clock behind the service's stamp shows zero, not a negative time.
    [-30, '00h 00m 00s', '00:00:00'],
  ])('%i s connected', (seconds, classic, globe) => {
    expect(classicDuration(since, at(seconds))).toBe(classic);
    expect(globeDuration(since, at(seconds))).toBe(globe);
  });

  test('no or unreadable start gives no duration', () => {
    expect(classicDuration(null, at(5))).toBe('');
    expect(globeDuration('yesterday', at(5))).toBe('');
  });

  test.each([
    [0, '0 B/s'],
    [1023, '1023 B/s'],
    [1024, '1.0 KB/s'],
    [1536, '1.5 KB/s'],
    [1048575, '1024.0 KB/s'],
    [1048576, '1.0 MB/s'],
    [5 * 1048576 + 104858, '5.1 MB/s'],
  ])('speed %i', (bps, text) => expect(formatSpeed(bps)).toBe(text));
});
