import { describe, expect, it } from 'vitest';

import { DELETED_TEXT, type DeleteDeps, STILL_NOT_RECENT_TEXT, deleteAccount } from './deleteAccount';

// The service's answers in turn; the gate keeps the continuation for the test to run as a
// completed sign-in would.
function world(answers: (string | null)[]) {
  const log: string[] = [];
  let then: (() => void) | null = null;
  const deps: DeleteDeps = {
    async invoke(cmd) {
      log.push(cmd);
      const a = answers.shift();
      if (a === undefined) throw new Error('no answer left');
      if (a !== null) throw a;
      return null;
    },
    askForSignIn(reason, cont) {
      log.push(`sign-in:${reason}`);
      then = cont;
    },
    forgetEmail: () => void log.push('forget'),
    async signOut() {
      log.push('sign-out');
    },
    notify: (text, kind) => void log.push(kind ? `${kind}:${text}` : text),
  };
  const signIn = async () => {
    then?.();
    then = null;
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };
  return { deps, log, signIn, pending: () => then !== null };
}

describe('deleteAccount', () => {
  it('deletes at once: the e-mail is forgotten, the user signed out, then the notice', async () => {
    const w = world([null]);
    expect(await deleteAccount(w.deps)).toBe('deleted');
    expect(w.log).toEqual(['delete_account', 'forget', 'sign-out', DELETED_TEXT]);
  });

  it('asks to confirm it is you, then tries once more', async () => {
    const w = world(['SIGN_IN_AGAIN', null]);
    expect(await deleteAccount(w.deps)).toBe('confirming');
    expect(w.log).toEqual(['delete_account', 'sign-in:delete']);
    await w.signIn();
    expect(w.log).toEqual(['delete_account', 'sign-in:delete', 'delete_account', 'forget', 'sign-out', DELETED_TEXT]);
  });

  it('gives up after a second refusal without asking again', async () => {
    const w = world(['SIGN_IN_AGAIN', 'SIGN_IN_AGAIN']);
    await deleteAccount(w.deps);
    await w.signIn();
    expect(w.log).toEqual(['delete_account', 'sign-in:delete', 'delete_account', `error:${STILL_NOT_RECENT_TEXT}`]);
    expect(w.pending()).toBe(false);
  });

  it.each([
    ['the service says why', 'Account is locked'],
    ['no reply', "Couldn't delete your account. Try again."],
    ['no valid token', 'Not authenticated'],
  ])('shows other errors as they are and stays signed in (%s)', async (_, text) => {
    const w = world([text]);
    expect(await deleteAccount(w.deps)).toBe('failed');
    expect(w.log).toEqual(['delete_account', `error:${text}`]);
  });
});
