export interface UpdateInfo {
  updateRequired: boolean;
  updateAvailable: boolean;
  currentVersion: string;
  updateUrl: string | null;
  changelog: string | null;
}

// Only object answers count; anything else keeps what is shown.
export function readUpdateInfo(answer: unknown): UpdateInfo | null {
  if (typeof answer !== 'object' || answer === null || Array.isArray(answer)) return null;
  const a = answer as Record<string, unknown>;
  return {
    updateRequired: a.updateRequired === true,
    updateAvailable: a.updateAvailable === true,
    currentVersion: typeof a.currentVersion === 'string' ? a.currentVersion : '',
    updateUrl: typeof a.updateUrl === 'string' && a.updateUrl !== '' ? a.updateUrl : null,
    changelog: typeof a.changelog === 'string' && a.changelog !== '' ? a.changelog : null,
  };
}
