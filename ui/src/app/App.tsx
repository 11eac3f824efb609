// The main window: the root view (notices, the dictation notices), the session view (sign-in
// state and the loading screen) and, once the sign-in state is known, the home view. The home
// view is a piece of its own, asked for once the loading screen is on the page (the session
// view's first effect): read beside the view library's first render, its code made the first
// paint later, and the sign-in state comes after the paint anyway. The window shows the home
// view once both the sign-in state and its piece are in.
import { createContext, useContext, useEffect, useMemo, useRef, useState } from 'react';

import { NoticeArea, useNotices } from '../common/notices';
import { platform } from '../common/platform';
import { loadingScreenMarkup } from '../pieces/loadingScreen';
import { listen } from '../shell';
import { UpdateChecker } from '../updates/Updates';
import { SignInDialog, piece, usePiece } from './later';
import { type Gate, GateContext, GateState } from './signin/gate';
import { type SignIn, useSignIn } from './signin/useSignIn';

const home = piece(() => import('./Home').then((m) => m.default));

// The window's sign-in hook, for the views that show or change the account.
export const SignInContext = createContext<SignIn | null>(null);
export function useSignInState(): SignIn | null {
  return useContext(SignInContext);
}

export interface AuthState {
  authenticated: boolean;
  email: string | null;
  userId: string | null;
}

function DictationNotices() {
  const notices = useNotices();
  useEffect(() => {
    const stops = [
      listen('dictation-needs-accessibility', () =>
        notices.show({ text: platform.accessibilityNotice, durationMs: 15_000 }),
      ),
      listen<string>('dictation-no-sound', (e) =>
        notices.show({ text: String(e.payload ?? ''), durationMs: 8_000 }),
      ),
      listen('dictation-part-lost', () =>
        notices.show({ text: "Part of that didn't come through.", durationMs: 8_000 }),
      ),
    ];
    return () => stops.forEach((s) => void s.then((f) => f()));
  }, [notices]);
  return null;
}

export function LoadingScreen() {
  // The page's first script drew the same screen before the view library came (entry.tsx).
  return <div className="contents" dangerouslySetInnerHTML={{ __html: loadingScreenMarkup() }} />;
}

function Session() {
  const signIn = useSignIn();
  const signedIn = signIn.state === 'authenticated';
  const signedInRef = useRef(signedIn);
  signedInRef.current = signedIn;
  const [, redraw] = useState(0);
  const gateState = useMemo(() => new GateState(() => signedInRef.current, () => redraw((n) => n + 1)), []);
  // A user signed in: the dialog closes and the stored continuation runs once.
  useEffect(() => {
    if (signedIn) gateState.onSignedIn();
  }, [signedIn, gateState]);
  // Confirming it's you while already signed in (before deleting the account) changes no state:
  // each completed sign-in counts.
  useEffect(() => {
    if (signIn.signIns > 0) gateState.onSignedIn();
  }, [signIn.signIns, gateState]);
  const reason = gateState.reason;
  const gate: Gate = useMemo(
    () => ({
      signedIn,
      reason,
      askForSignIn: (r, then) => gateState.ask(r, then),
      close: () => gateState.close(),
      runWhenSignedIn: (r, action) => gateState.runWhenSignedIn(r, action),
    }),
    [signedIn, reason, gateState],
  );
  const Home = usePiece(home);
  if (signIn.state === 'loading' || !Home) return <LoadingScreen />;
  const auth: AuthState = {
    authenticated: signedIn,
    email: signIn.user?.email ?? null,
    userId: signIn.user?.userId || null,
  };
  return (
    <GateContext.Provider value={gate}>
      <SignInContext.Provider value={signIn}>
        <Home auth={auth} />
        {gateState.reason !== null && (
          <SignInDialog signIn={signIn} reason={gateState.reason} onClose={() => gateState.close()} />
        )}
      </SignInContext.Provider>
    </GateContext.Provider>
  );
}

export default function App() {
  return (
    <NoticeArea>
      <DictationNotices />
      <UpdateChecker>
        <Session />
      </UpdateChecker>
    </NoticeArea>
  );
}
