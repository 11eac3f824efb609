// Deleting the account at the cloud service. The service wants a recent sign-in: the first
// "SIGN_IN_AGAIN" asks the user to confirm it's them (sign-in reason "delete") and tries once
// more after that sign-in; a second one gives up with a sentence.
export const SIGN_IN_AGAIN = 'SIGN_IN_AGAIN';
export const DELETED_TEXT = 'Account deleted';
export const STILL_NOT_RECENT_TEXT = 'Sign in again to delete your account.';

export interface DeleteDeps {
  invoke(cmd: 'delete_account'): Promise<unknown>;
  askForSignIn(reason: 'delete', then: () => void): void;
  forgetEmail(): void;
  signOut(): Promise<void>;
  notify(text: string, kind?: 'error'): void;
}

// What one attempt ended in: deleted, waiting for the sign-in (the retry follows it), or an
// error shown.
export type DeleteOutcome = 'deleted' | 'confirming' | 'failed';

function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

export async function deleteAccount(deps: DeleteDeps, retried = false): Promise<DeleteOutcome> {
  try {
    await deps.invoke('delete_account');
  } catch (e) {
    const text = errorText(e);
    if (text !== SIGN_IN_AGAIN) {
      deps.notify(text, 'error');
      return 'failed';
    }
    if (retried) {
      deps.notify(STILL_NOT_RECENT_TEXT, 'error');
      return 'failed';
    }
    deps.askForSignIn('delete', () => void deleteAccount(deps, true));
    return 'confirming';
  }
  deps.forgetEmail();
  await deps.signOut();
  deps.notify(DELETED_TEXT);
  return 'deleted';
}
