import { invoke, type CommandArgs } from './bridge';

export const SESSION_EXPIRED_EVENT = 'corvane:session-expired';

// Every command of the program is invoked through this one wrapper, so an
// expired sign-in is noticed whichever screen made the call.
export async function invokeCmd<T = unknown>(command: string, args: CommandArgs = {}): Promise<T> {
  try {
    return (await invoke(command, args)) as T;
  } catch (rejection) {
    if (typeof rejection === 'string' && rejection.startsWith('SESSION_EXPIRED')) {
      window.dispatchEvent(new CustomEvent(SESSION_EXPIRED_EVENT));
    }
    throw rejection;
  }
}
