import { describe, expect, test } from 'vitest';
import { readUpdateInfo } from '../../src/update/updateInfo';

describe('update answers', () => {
  test.each([null, 'yes', 3, [1]])('%j is not taken', (answer) => {
    expect(readUpdateInfo(answer)).toBeNull();
  });

  test('an object is read with defaults for what it lacks', () => {
    expect(readUpdateInfo({ updateAvailable: true, currentVersion: '1.0.5', updateUrl: '' })).toEqual({
      updateRequired: false,
      updateAvailable: true,
      currentVersion: '1.0.5',
      updateUrl: null,
      changelog: null,
    });
  });
});
