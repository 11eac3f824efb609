// "Share notes": the meeting's notes (without the user's own notes, answers and transcript) in
// an editable text, copied as rich text, sent as an e-mail or published as a web page.
import { useEffect, useState } from 'react';

import { useFrame } from '../app/frame';
import { useNotices } from '../common/notices';
import { invoke } from '../shell';
import { copyWithFallback } from './model';
import { NoteDialog } from './noteDialog';
import type { Note } from './noteRules';
import {
  DEFAULT_NAME,
  NAME_LIMIT,
  type ShareState,
  asShareState,
  localDate,
  mailLink,
  nameToSend,
  parseAuth,
  proposedName,
  publishError,
  shareHtml,
  shareText,
  withFooter,
} from './share';

const errorText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : JSON.stringify(e));

export function ShareDialog(props: { note: Note; shared: ShareState | null; onShared(s: ShareState): void; onClose(): void }) {
  const { note } = props;
  const frame = useFrame();
  const notices = useNotices();
  const footer = frame.settings.shareFooter;
  const [text, setText] = useState<string | null>(null);
  const [name, setName] = useState(frame.settings.shareName);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<{ text: string; signIn: boolean } | null>(null);

  useEffect(() => {
    let live = true;
    invoke<string | null>('note_markdown', { noteId: note.id }).then(
      (md) => live && setText(shareText(typeof md === 'string' ? md : '')),
      (e) => {
        if (!live) return;
        notices.show({ text: `Could not read the notes: ${errorText(e)}`, kind: 'error' });
        props.onClose();
      },
    );
    if (!frame.settings.shareName)
      invoke<unknown>('get_auth_state').then(
        (answer) => {
          const proposed = proposedName(parseAuth(answer));
          if (live && proposed) setName((n) => n || proposed);
        },
        () => {},
      );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [note.id]);

  const blank = !text || !text.trim();
  const title = note.title ?? '';

  const copyRich = async () => {
    if (text === null) return;
    const plain = withFooter(text, footer);
    try {
      await invoke('copy_rich', { html: shareHtml(text, footer), text: plain });
    } catch {
      try {
        await invoke('copy_text', { text: plain });
      } catch {
        notices.show({ text: 'Could not copy', kind: 'error' });
        return;
      }
    }
    notices.show({ text: 'Copied as rich text', durationMs: 3_000 });
  };

  const email = async () => {
    if (text === null) return;
    try {
      await invoke('open_url', { url: mailLink(title, text, footer) });
    } catch {
      notices.show({ text: 'Could not open your mail app', kind: 'error' });
    }
  };

  const publish = async () => {
    if (text === null || saving) return;
    if (!frame.auth.authenticated) return frame.askForSignIn('share');
    setSaving(true);
    setError(null);
    const update = props.shared !== null;
    try {
      const answer = await invoke<unknown>('share_publish', {
        noteId: note.id,
        draft: { title, date: localDate(note.started_at ?? 0), notes: text, name: nameToSend(name) },
      });
      const state = asShareState(answer);
      if (!state) throw answer;
      void frame.updateSetting('shareName', name.trim());
      props.onShared(state);
      try {
        await copyWithFallback({ invoke, webCopy: (t) => navigator.clipboard.writeText(t), log: (m) => console.warn(m) }, state.url);
        notices.show({ text: update ? 'Updated. The link is copied' : 'Link copied', durationMs: 3_000 });
      } catch {
        notices.show({ text: 'Link created', durationMs: 3_000 });
      }
    } catch (e) {
      setError(publishError(e));
    } finally {
      setSaving(false);
    }
  };

  const button = 'rounded-md border border-zinc-300 px-3 py-1.5 text-sm disabled:opacity-50';
  return (
    <NoteDialog label="Share notes" testid="share-dialog" onClose={props.onClose} locked={saving}>
      <div className="mb-3 flex items-center">
        <h2 className="flex-1 text-lg font-semibold">Share notes</h2>
        <button type="button" aria-label="Close" className="text-zinc-500" disabled={saving} onClick={props.onClose}>
          ✕
        </button>
      </div>
      <textarea
        aria-label="The notes to share"
        data-testid="share-text"
        rows={12}
        className="w-full rounded-md border border-zinc-300 p-2 font-mono text-xs"
        value={text ?? ''}
        disabled={text === null}
        onChange={(e) => setText(e.target.value)}
      />
      <p className="mt-1 text-xs text-zinc-500">Edit the notes first. The transcript and audio are never part of a share.</p>
      <div className="mt-3 flex gap-2">
        <button type="button" className={button} disabled={blank} onClick={() => void copyRich()}>
          Copy as rich text
        </button>
        <button type="button" className={button} disabled={blank} onClick={() => void email()}>
          Email
        </button>
      </div>
      <label className="mt-4 block text-sm">
        Name on the page
        <input
          aria-label="Name on the page"
          data-testid="share-name"
          className="mt-1 w-full rounded-md border border-zinc-300 px-2 py-1"
          maxLength={NAME_LIMIT}
          placeholder={DEFAULT_NAME}
          value={name}
          onChange={(e) => setName(e.target.value)}
        />
      </label>
      <p className="mt-2 text-xs text-zinc-500">
        Saved on our servers in the EU so anyone with the link can read these notes (never the transcript or audio) until you
        revoke the link, and for 12 months at most.
      </p>
      {error && (
        <p data-testid="share-error" className="mt-2 text-sm text-red-600">
          {error.text}
          {error.signIn && (
            <button type="button" className="ml-2 underline" onClick={() => frame.askForSignIn('share')}>
              Sign in
            </button>
          )}
        </p>
      )}
      {props.shared && (
        <p data-testid="share-link" className="mt-2 truncate text-sm text-green-700">
          ✓ {props.shared.url}
        </p>
      )}
      <div className="mt-3 flex justify-end">
        <button
          type="button"
          data-testid="share-publish"
          className="rounded-md bg-zinc-900 px-3 py-1.5 text-sm text-white disabled:opacity-50"
          disabled={blank || saving}
          onClick={() => void publish()}
        >
          {saving ? 'Saving…' : props.shared ? 'Update link' : 'Create link'}
        </button>
      </div>
    </NoteDialog>
  );
}
