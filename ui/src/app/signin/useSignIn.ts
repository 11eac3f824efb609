// The window's sign-in state: what the core says about the session, the e-mail code and browser
// sign-in steps, and the events of a browser sign-in finishing.
import { useCallback, useEffect, useRef, useState } from 'react';

import { Store, invoke, listen } from '../../shell';
import { type AuthUser, errorSentence, parseUser, saysResent } from './rules';

export type SignInState = 'loading' | 'authenticated' | 'unauthenticated' | 'waiting';
export type StepResult = true | 'resent' | false;

export interface SignIn {
  state: SignInState;
  user: AuthUser | null;
  error: string | null;
  linked: boolean;
  codeLength: number;
  knownEmail: string | null;
  // Completed sign-ins in this window (a code verified, a browser sign-in finished).
  signIns: number;
  startLogin(): Promise<void>;
  sendCode(email: string): Promise<StepResult>;
  verifyCode(code: string): Promise<StepResult>;
  resendCode(): Promise<StepResult>;
  clipboardCode(): Promise<string | null>;
  cancelLogin(): void;
  signOut(): Promise<void>;
  forgetEmail(): void;
}

const EMAIL_KEY = 'signInEmail';
let storePromise: Promise<Store> | null = null;
function store(): Promise<Store> {
  storePromise ??= Store.load('settings.json', { defaults: {}, autoSave: true });
  return storePromise;
}

export function useSignIn(): SignIn {
  const [state, setState] = useState<SignInState>('loading');
  const [user, setUser] = useState<AuthUser | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [linked, setLinked] = useState(false);
  const [codeLength, setCodeLength] = useState(0);
  const [knownEmail, setKnownEmail] = useState<string | null>(null);
  const [signIns, setSignIns] = useState(0);
  const emailSet = useRef(false);

  const remember = useCallback((email: string) => {
    if (!email) return;
    emailSet.current = true;
    setKnownEmail(email);
    void store()
      .then((s) => s.set(EMAIL_KEY, email))
      .catch(() => {});
  }, []);

  const forgetEmail = useCallback(() => {
    emailSet.current = true;
    setKnownEmail(null);
    void store()
      .then((s) => s.delete(EMAIL_KEY))
      .catch(() => {});
  }, []);

  useEffect(() => {
    let live = true;
    void store()
      .then((s) => s.get<string>(EMAIL_KEY))
      .then(
        (email) => {
          if (live && !emailSet.current && typeof email === 'string' && email) setKnownEmail(email);
        },
        () => {},
      );
    invoke<string>('get_auth_state').then(
      (text) => {
        if (!live) return;
        let parsed: Record<string, unknown> = {};
        try {
          parsed = typeof text === 'string' ? JSON.parse(text) : {};
        } catch {
          parsed = {};
        }
        const u = parsed.authenticated === true && parsed.user ? parseUser(parsed.user) : null;
        if (u) {
          setUser(u);
          setState('authenticated');
          if (parsed.emailAccount === true && u.email) {
            emailSet.current = true;
            setKnownEmail(u.email);
          }
        } else {
          setUser(null);
          setState('unauthenticated');
        }
      },
      () => {
        if (!live) return;
        setUser(null);
        setState('unauthenticated');
      },
    );
    const stops = [
      listen<string>('auth-success', (e) => {
        const u = parseUser(e.payload);
        setLinked(false);
        if (u) {
          setUser(u);
          setError(null);
          setState('authenticated');
          setSignIns((n) => n + 1);
        } else {
          setError(errorSentence(null));
          setState('unauthenticated');
        }
      }),
      listen<string>('auth-error', (e) => {
        setLinked(false);
        setError(errorSentence(e.payload));
        setState('unauthenticated');
      }),
      listen('auth-linked', () => {
        setLinked(true);
        setError(null);
        setState('waiting');
      }),
      listen('auth-cancelled', () => {
        setLinked(false);
        setError(null);
        setState((s) => (s === 'waiting' ? 'unauthenticated' : s));
      }),
      listen('signed-out', () => {
        setUser(null);
        setState('unauthenticated');
      }),
    ];
    return () => {
      live = false;
      stops.forEach((s) => void s.then((f) => f()));
    };
  }, []);

  const startLogin = useCallback(async () => {
    setError(null);
    setLinked(false);
    try {
      await invoke('start_login');
      setState('waiting');
    } catch (e) {
      setError(errorSentence(e));
    }
  }, []);

  const cancelLogin = useCallback(() => {
    setError(null);
    setLinked(false);
    setState((s) => (s === 'waiting' ? 'unauthenticated' : s));
  }, []);

  // The wrapper of the three code steps.
  const step = useCallback(async (run: () => Promise<unknown>, onOk?: (v: unknown) => void) => {
    setError(null);
    let result: StepResult;
    try {
      const v = await run();
      onOk?.(v);
      result = true;
    } catch (e) {
      setError(errorSentence(e));
      result = saysResent(e) ? 'resent' : false;
    }
    if (result !== false) {
      const n = await invoke<number | null>('sign_in_code_length').catch(() => null);
      if (typeof n === 'number') setCodeLength(n);
    }
    return result;
  }, []);

  const sendCode = useCallback(
    (email: string) => step(() => invoke('send_sign_in_code', { email })),
    [step],
  );
  const resendCode = useCallback(() => step(() => invoke('resend_sign_in_code')), [step]);
  const verifyCode = useCallback(
    (code: string) =>
      step(
        () => invoke<string>('verify_sign_in_code', { code }),
        (v) => {
          const u = parseUser(v);
          if (!u) return;
          setUser(u);
          setState('authenticated');
          setSignIns((n) => n + 1);
          remember(u.email);
        },
      ),
    [step, remember],
  );

  const clipboardCode = useCallback(async () => {
    const code = await invoke<string | null>('clipboard_sign_in_code').catch(() => null);
    return typeof code === 'string' ? code : null;
  }, []);

  // A user who signs out has left the account: the next sign-in card asks for an e-mail instead of
  // offering to continue as the one that left. A session the core ended ("signed-out") keeps it.
  const signOut = useCallback(async () => {
    await invoke('sign_out').catch(() => {});
    forgetEmail();
    setUser(null);
    setState('unauthenticated');
  }, [forgetEmail]);

  return {
    state,
    user,
    error,
    linked,
    codeLength,
    knownEmail,
    signIns,
    startLogin,
    sendCode,
    verifyCode,
    resendCode,
    clipboardCode,
    cancelLogin,
    signOut,
    forgetEmail,
  };
}
