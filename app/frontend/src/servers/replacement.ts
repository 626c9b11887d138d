import { serverTextId, supportsProtocol, type Server } from './server';

// A server for one the back end retired: the one it names, else one in the
// same city, else one in the same country.
export function pickReplacement(
  list: readonly Server[],
  wantedId: string,
  old: Server,
  protocol: string,
): Server | null {
  const oldId = serverTextId(old);
  const candidates = list.filter((s) => serverTextId(s) !== oldId && supportsProtocol(s, protocol));
  if (wantedId !== '') {
    const wanted = candidates.find((s) => serverTextId(s) === wantedId);
    if (wanted) return wanted;
  }
  return (
    candidates.find((s) => s.country === old.country && s.city === old.city) ??
    candidates.find((s) => s.country === old.country) ??
    null
  );
}
