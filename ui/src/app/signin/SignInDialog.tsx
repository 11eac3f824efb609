// The sign-in dialog: the browser screen while Google sign-in runs in the browser, the code
// screen after a code was sent, and the start screen. One dialog for every reason.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { FormEvent, KeyboardEvent } from 'react';

import { APP_NAME } from '../../pieces/appName';
import { currentWindow } from '../../shell';
import { codeDigits, reasonLine } from './rules';
import type { SignIn } from './useSignIn';

const RESEND_SECONDS = 30;

function Spinner() {
  return <span aria-hidden className="inline-block size-4 animate-spin rounded-full border-2 border-zinc-300 border-t-zinc-700" />;
}

function GoogleMark() {
  return (
    <svg aria-hidden width="16" height="16" viewBox="0 0 48 48">
      <path fill="#4285F4" d="M45 24.5c0-1.6-.1-3.1-.4-4.5H24v8.5h11.8c-.5 2.7-2 5-4.4 6.6v5.5h7.1C42.7 36.8 45 31.2 45 24.5z" />
      <path fill="#34A853" d="M24 46c5.9 0 10.9-2 14.5-5.4l-7.1-5.5c-2 1.3-4.5 2.1-7.4 2.1-5.7 0-10.5-3.8-12.2-9H4.5v5.7C8.1 41.1 15.5 46 24 46z" />
      <path fill="#FBBC05" d="M11.8 28.2c-.4-1.3-.7-2.7-.7-4.2s.3-2.9.7-4.2v-5.7H4.5C3 17.1 2 20.4 2 24s1 6.9 2.5 9.9l7.3-5.7z" />
      <path fill="#EA4335" d="M24 10.8c3.2 0 6.1 1.1 8.4 3.3l6.3-6.3C34.9 4.2 29.9 2 24 2 15.5 2 8.1 6.9 4.5 14.1l7.3 5.7c1.7-5.2 6.5-9 12.2-9z" />
    </svg>
  );
}

const BUTTON = 'rounded-md border border-zinc-300 px-3 py-1.5 text-sm hover:bg-zinc-50 disabled:opacity-50';
const PRIMARY = 'rounded-md bg-zinc-900 px-3 py-1.5 text-sm text-white hover:bg-zinc-700 disabled:opacity-50';

export function SignInDialog({
  signIn,
  reason,
  onClose,
}: {
  signIn: SignIn;
  reason: string;
  onClose(): void;
}) {
  const deleting = reason === 'delete';
  const [sentTo, setSentTo] = useState<string | null>(null);
  const [email, setEmail] = useState('');
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [countdown, setCountdown] = useState(0);
  const [otherEmail, setOtherEmail] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const baseline = useRef<string | null>(null);
  const busyRef = useRef(false);
  busyRef.current = busy;

  const close = useCallback(() => {
    if (signIn.state === 'waiting') signIn.cancelLogin();
    onClose();
  }, [signIn, onClose]);

  // Opening: the window comes forward and the first control takes the focus.
  useEffect(() => {
    const w = currentWindow();
    void w.show().catch(() => {});
    void w.setFocus().catch(() => {});
  }, []);
  const screen = signIn.state === 'waiting' ? 'browser' : sentTo ? 'code' : 'start';
  useEffect(() => {
    const first = box.current?.querySelector<HTMLElement>('button:not([disabled]), input:not([disabled])');
    first?.focus();
  }, [screen]);

  useEffect(() => {
    if (countdown <= 0) return;
    const t = setTimeout(() => setCountdown((n) => n - 1), 1000);
    return () => clearTimeout(t);
  }, [countdown]);

  const send = useCallback(
    async (address: string) => {
      setBusy(true);
      const r = await signIn.sendCode(address.trim());
      setBusy(false);
      if (r === true) {
        setSentTo(address.trim());
        setCode('');
        setCountdown(RESEND_SECONDS);
        baseline.current = null;
      }
    },
    [signIn],
  );

  // Confirming it's you before a deletion: the code goes to the account's address at once.
  const startedDelete = useRef(false);
  useEffect(() => {
    if (!deleting || startedDelete.current || !signIn.user?.email) return;
    startedDelete.current = true;
    setEmail(signIn.user.email);
    void send(signIn.user.email);
  }, [deleting, signIn.user, send]);

  const verify = useCallback(
    async (digits: string) => {
      if (busyRef.current) return false;
      setBusy(true);
      const r = await signIn.verifyCode(digits);
      setBusy(false);
      if (r !== true) {
        setCode('');
        if (r === 'resent') setCountdown(RESEND_SECONDS);
      }
      return r === true;
    },
    [signIn],
  );

  const typeCode = (typed: string) => {
    const digits = codeDigits(typed, signIn.codeLength);
    setCode(digits);
    if (signIn.codeLength > 0 && digits.length === signIn.codeLength && !busyRef.current) void verify(digits);
  };

  // A code copied from the mail: asked once as the baseline, then on every focus of the window.
  useEffect(() => {
    if (screen !== 'code') return;
    let live = true;
    void signIn.clipboardCode().then((c) => {
      if (live) baseline.current = c;
    });
    const onFocus = () => {
      void signIn.clipboardCode().then(async (c) => {
        if (!live || !c || c === baseline.current || busyRef.current) return;
        setCode(c);
        const ok = await verify(c);
        // A code that failed is not tried again for the same clipboard.
        if (!ok) baseline.current = c;
      });
    };
    window.addEventListener('focus', onFocus);
    return () => {
      live = false;
      window.removeEventListener('focus', onFocus);
    };
  }, [screen, signIn, verify]);

  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      close();
      return;
    }
    if (e.key !== 'Tab' || !box.current) return;
    const items = [...box.current.querySelectorAll<HTMLElement>('button:not([disabled]), input:not([disabled])')];
    if (!items.length) return;
    const at = items.indexOf(document.activeElement as HTMLElement);
    e.preventDefault();
    const next = e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at === items.length - 1 ? 0 : at + 1;
    items[next].focus();
  };

  const line = reasonLine(reason);
  const alert = signIn.error ? (
    <p role="alert" className="text-sm text-red-600">
      {signIn.error}
    </p>
  ) : null;

  let body;
  if (screen === 'browser') {
    body = (
      <>
        <Spinner />
        <h2 className="text-lg font-semibold">Finish in your browser</h2>
        <p className="text-sm text-zinc-600">
          {signIn.linked
            ? 'Your Google account is linked to your Quill account. Finishing sign-in…'
            : "We opened Google sign-in in your browser. Come back here when it says you're done."}
        </p>
        {alert}
        <div className="flex flex-col gap-2">
          <button className={BUTTON} onClick={() => void signIn.startLogin()}>
            Open the page again
          </button>
          <button className={BUTTON} onClick={() => signIn.cancelLogin()}>
            Use email instead
          </button>
          <button className={BUTTON} onClick={close}>
            Cancel
          </button>
        </div>
      </>
    );
  } else if (screen === 'code') {
    body = (
      <form
        className="flex flex-col gap-3"
        onSubmit={(e: FormEvent) => {
          e.preventDefault();
          if (code) void verify(code);
        }}
      >
        <h2 className="text-lg font-semibold">
          {deleting ? `Confirm it's you: we sent a code to ${sentTo}` : `Enter the code we sent to ${sentTo}`}
        </h2>
        {alert}
        <input
          aria-label="Code"
          inputMode="numeric"
          autoComplete="one-time-code"
          className="rounded-md border border-zinc-300 px-3 py-2 text-center font-mono tracking-widest"
          value={code}
          onChange={(e) => typeCode(e.target.value)}
        />
        <button
          type="button"
          className={BUTTON}
          disabled={countdown > 0 || busy}
          onClick={async () => {
            setBusy(true);
            const r = await signIn.resendCode();
            setBusy(false);
            if (r === true) {
              setCode('');
              setCountdown(RESEND_SECONDS);
            }
          }}
        >
          {countdown > 0 ? `Resend code in ${countdown} s` : 'Resend code'}
        </button>
        {!deleting && (
          <button
            type="button"
            className={BUTTON}
            onClick={() => {
              setSentTo(null);
              setCode('');
              setOtherEmail(true);
            }}
          >
            Use a different email
          </button>
        )}
      </form>
    );
  } else {
    const known = signIn.knownEmail && !otherEmail && !deleting ? signIn.knownEmail : null;
    body = (
      <>
        <h2 className="text-lg font-semibold">{deleting ? "Confirm it's you" : 'Sign in or create your account'}</h2>
        {line && <p className="text-sm text-zinc-600">{line}</p>}
        {alert}
        {known ? (
          <div className="flex flex-col gap-2">
            <button className={PRIMARY} disabled={busy} onClick={() => void send(known)}>
              {busy ? <Spinner /> : `Continue as ${known}`}
            </button>
            <button className={BUTTON} onClick={() => setOtherEmail(true)}>
              Use a different email
            </button>
          </div>
        ) : (
          <form
            className="flex flex-col gap-2"
            onSubmit={(e: FormEvent) => {
              e.preventDefault();
              if (email.trim() && !busy) void send(email);
            }}
          >
            <input
              aria-label="Email"
              type="email"
              placeholder="Email"
              autoComplete="email"
              readOnly={deleting}
              className="rounded-md border border-zinc-300 px-3 py-2"
              value={email}
              onChange={(e) => setEmail(e.target.value)}
            />
            <button type="submit" className={PRIMARY} disabled={!email.trim() || busy}>
              {busy ? <Spinner /> : 'Send code'}
            </button>
          </form>
        )}
        <button className={`${BUTTON} flex items-center justify-center gap-2`} onClick={() => void signIn.startLogin()}>
          <GoogleMark />
          Continue with Google
        </button>
        <button className="text-sm text-zinc-500 hover:underline" onClick={close}>
          Not now
        </button>
      </>
    );
  }

  return (
    <div
      className="fixed inset-0 z-40 flex items-center justify-center bg-black/30"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) close();
      }}
    >
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-label="Sign in"
        data-screen={screen}
        className="flex w-96 flex-col items-stretch gap-3 rounded-xl bg-white p-6 shadow-xl"
        onKeyDown={onKey}
      >
        <img src="/app-icon.png" alt={APP_NAME} width={48} height={48} className="self-center" />
        {body}
      </div>
    </div>
  );
}
