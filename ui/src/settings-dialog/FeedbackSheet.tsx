// The feedback sheet: a message to the team with its counter, sent through the core; after a
// failure the message can go by e-mail instead. The draft lives for the run.
import { useEffect, useRef, useState } from 'react';

import { analytics } from '../app/flags';
import { useFrame } from '../app/frame';
import { useGate } from '../app/signin/gate';
import { copyToClipboard } from '../common/clipboard';
import { useNotices } from '../common/notices';
import { invoke } from '../shell';
import { BUTTON, PRIMARY, errorText } from './controls';
import { feedbackCount } from './privacy';
import { type FeedbackFailure, feedbackFailure, mailAddress } from './rules';

let draft = '';

type Notices = ReturnType<typeof useNotices>;

// Where no mail program opens a mailto link (the core says none is set up, or xdg-open fails),
// the address to write to, with a button that copies it; the notice stays until closed.
export function showMailAddress(notices: Notices, link: string | null, before = "Couldn't open a mail app.") {
  const address = link ? mailAddress(link) : null;
  notices.show({
    text: address ? `${before} Write to ${address}.` : before,
    kind: 'error',
    closable: true,
    ...(address
      ? {
          action: {
            label: 'Copy address',
            run: () =>
              void copyToClipboard(address).then(
                () => notices.show({ text: 'Copied.', durationMs: 4_000 }),
                () => notices.show({ text: "Couldn't copy the address.", kind: 'error', durationMs: 8_000 }),
              ),
          },
        }
      : {}),
  });
}

// The core's answer to a mail link where no mail application takes it (commands::NO_MAIL_APP).
function noMailApp(error: unknown): boolean {
  return typeof error === 'string' && error.startsWith('No mail app is set up');
}

// The feedback link for a user who isn't signed in: a new mail to the team, or the address.
export async function mailFeedback(notices: Notices): Promise<void> {
  let link: string;
  try {
    link = await invoke<string>('feedback_mail');
  } catch (e) {
    console.warn('feedback_mail failed:', e);
    return;
  }
  try {
    await invoke('open_url', { url: link });
  } catch (e) {
    console.warn('open_url failed:', e);
    showMailAddress(notices, link, noMailApp(e) ? 'No mail app is set up.' : undefined);
  }
}

type Failure = FeedbackFailure | null;

export function FeedbackSheet() {
  const frame = useFrame();
  const gate = useGate();
  const notices = useNotices();
  const [text, setText] = useState(draft);
  const [sending, setSending] = useState(false);
  const [failure, setFailure] = useState<Failure>(null);
  const field = useRef<HTMLTextAreaElement>(null);
  const before = useRef<Element | null>(null);
  const count = feedbackCount(text);

  useEffect(() => {
    before.current = document.activeElement;
    field.current?.focus();
    return () => {
      const back = before.current;
      if (back instanceof HTMLElement && back.isConnected) back.focus();
    };
  }, []);

  const change = (t: string) => {
    draft = t;
    setText(t);
  };
  const close = () => {
    if (!sending) frame.setFeedbackOpen(false);
  };

  const send = async () => {
    setSending(true);
    setFailure(null);
    try {
      await invoke('send_feedback', { text });
    } catch (e) {
      setFailure(feedbackFailure(errorText(e)));
      setSending(false);
      // The Send button, disabled while sending, lost the focus: without it in the sheet,
      // Escape would no longer close it.
      if (!document.activeElement || document.activeElement === document.body) field.current?.focus();
      return;
    }
    setSending(false);
    change('');
    frame.setFeedbackOpen(false);
    notices.show({ text: 'Thanks. Your feedback is with the Quill team.', durationMs: 6_000 });
    analytics().capture('feedback_sent');
  };

  const emailInstead = async () => {
    let link: string | null = null;
    try {
      link = await invoke<string>('feedback_mail');
    } catch (e) {
      console.warn('feedback_mail failed:', e);
    }
    try {
      await copyToClipboard(text);
      const address = link ? mailAddress(link) : null;
      notices.show({ text: `Copied your message${address ? `. Send it to ${address}` : ''}.`, durationMs: 8_000 });
    } catch {
      notices.show({ text: "Couldn't copy your message.", kind: 'error', durationMs: 8_000 });
    }
    try {
      if (!link) throw new Error('no link');
      await invoke('open_url', { url: link });
    } catch {
      showMailAddress(notices, link, "Couldn't open your mail app. Your message is still copied.");
    }
  };

  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/40" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div
        role="dialog"
        aria-modal="true"
        aria-label="Send feedback"
        data-testid="feedback-sheet"
        className="flex w-[520px] flex-col gap-3 rounded-xl bg-white p-5 shadow-2xl"
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.preventDefault();
            e.stopPropagation();
            close();
          }
        }}
      >
        <div className="flex items-center justify-between">
          <h2 className="text-lg font-semibold">Send feedback</h2>
          <button type="button" aria-label="Close" disabled={sending} className="text-xl text-zinc-500" onClick={close}>
            ×
          </button>
        </div>
        <textarea
          ref={field}
          rows={6}
          aria-label="Feedback"
          placeholder="What's working, what isn't, what you'd like next…"
          className="rounded-md border border-zinc-300 px-2 py-1.5 text-sm"
          value={text}
          onChange={(e) => change(e.target.value)}
        />
        <span data-testid="feedback-counter" className={`self-end text-xs ${count.sendable || count.length === 0 ? 'text-zinc-500' : 'text-red-700'}`}>
          {count.counter}
        </span>
        <p className="text-xs text-zinc-500">
          Sends this message, your app version and your OS version to the Quill team. It's saved in your account for a year.
        </p>
        {failure && (
          <p role="alert" className="text-sm text-red-700">
            {failure.text}
          </p>
        )}
        <div className="flex items-center justify-end gap-2">
          {failure?.kind === 'signin' && (
            <button
              type="button"
              className={BUTTON}
              onClick={() => {
                frame.setFeedbackOpen(false);
                gate.askForSignIn('account', () => frame.setFeedbackOpen(true));
              }}
            >
              Sign in
            </button>
          )}
          {failure && (
            <button type="button" className={BUTTON} onClick={() => void emailInstead()}>
              Email us instead
            </button>
          )}
          <button type="button" className={PRIMARY} disabled={!count.sendable || sending} onClick={() => void send()}>
            {sending ? 'Sending…' : failure?.kind === 'retry' ? 'Retry' : 'Send'}
          </button>
        </div>
      </div>
    </div>
  );
}
