// The sign-in gate: features that need an account ask it to run an action when signed in; it
// opens the sign-in dialog with the reason and runs the continuation once a user signs in.
import { createContext, useContext } from 'react';

export interface Gate {
  signedIn: boolean;
  reason: string | null;
  // Opens the dialog; `then` runs once after a successful sign-in.
  askForSignIn(reason: string, then?: () => void): void;
  // Closes the dialog and drops the continuation.
  close(): void;
  runWhenSignedIn(reason: string, action: () => void): void;
}

export const GateContext = createContext<Gate>({
  signedIn: false,
  reason: null,
  askForSignIn: () => {},
  close: () => {},
  runWhenSignedIn: () => {},
});

export function useGate(): Gate {
  return useContext(GateContext);
}

// The gate's logic apart from React: the reason, the one continuation, and what a sign-in does.
export class GateState {
  reason: string | null = null;
  private then: (() => void) | null = null;
  constructor(
    private signedIn: () => boolean,
    private changed: () => void,
  ) {}

  ask(reason: string, then?: () => void) {
    this.reason = reason;
    this.then = then ?? null;
    this.changed();
  }

  close() {
    this.reason = null;
    this.then = null;
    this.changed();
  }

  runWhenSignedIn(reason: string, action: () => void) {
    if (this.signedIn()) action();
    else this.ask(reason);
  }

  // A user signed in: the dialog closes and the continuation runs once.
  onSignedIn() {
    const then = this.then;
    const wasOpen = this.reason !== null;
    this.reason = null;
    this.then = null;
    if (wasOpen) this.changed();
    then?.();
  }
}
