// The file name of what the user typed: the last part of a path.
export function appFileName(typed: string): string {
  const parts = typed.trim().split(/[\\/]/);
  return (parts[parts.length - 1] ?? '').trim();
}

export const listsApp = (apps: readonly string[], name: string) => {
  const lower = name.toLowerCase();
  return apps.some((a) => a.toLowerCase() === lower);
};

// The list with the app added, or null when there is nothing to add.
export function withApp(apps: readonly string[], typed: string): string[] | null {
  const name = appFileName(typed);
  if (name === '' || listsApp(apps, name)) return null;
  return [...apps, name];
}

export function withoutApp(apps: readonly string[], name: string): string[] {
  return apps.filter((a) => a !== name);
}

export interface RunningApp {
  name: string;
  path?: string | null;
}

export function readRunningApps(answer: unknown): RunningApp[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter(
    (a): a is RunningApp => typeof a === 'object' && a !== null && typeof (a as { name?: unknown }).name === 'string',
  );
}

export function pickable(running: readonly RunningApp[], listed: readonly string[], search: string): RunningApp[] {
  const q = search.trim().toLowerCase();
  return running.filter((a) => !listsApp(listed, a.name) && a.name.toLowerCase().includes(q));
}
