// "Dictionary & snippets": the custom dictionary the core keeps, and the snippets setting.
// Every save carries the whole list. The dictionary can grow elsewhere while the page is open
// (the voice bar, the transcript editor), so each save reads the stored list again and applies
// its one change to that, never to the copy on screen.
import { useCallback, useEffect, useRef, useState } from 'react';

import { PageFrame } from '../common/PageFrame';
import { useNotices } from '../common/notices';
import { useFrame } from '../app/frame';
import { invoke } from '../shell';
import { BUTTON, PRIMARY, errorText } from '../settings-dialog/controls';
import { type Snippet, putBack, readSnippets, savedSnippet, snippetProblem, without } from './rules';

const FIELD = 'min-w-0 flex-1 rounded-md border border-zinc-300 px-2 py-1.5 text-sm';

function readWords(raw: unknown): string[] {
  return Array.isArray(raw) ? raw.filter((w): w is string => typeof w === 'string') : [];
}

// Where an entry seen at `index` of the shown list now is in the stored list: the same place
// when it still holds it, else its first occurrence.
function locate(stored: string[], shown: string[], index: number): number {
  const entry = shown[index];
  if (stored[index] === entry) return index;
  return stored.indexOf(entry);
}

function Dictionary() {
  const notices = useNotices();
  const [words, setWords] = useState<string[]>([]);
  const [adding, setAdding] = useState('');
  const [editing, setEditing] = useState<{ index: number; text: string } | null>(null);
  const [saving, setSaving] = useState(false);
  const shown = useRef(words);
  shown.current = words;

  useEffect(() => {
    let live = true;
    invoke('get_dictionary').then(
      (w) => live && setWords(readWords(w)),
      (e) => console.warn('get_dictionary failed:', e),
    );
    return () => {
      live = false;
    };
  }, []);

  // Reads the stored list, applies `change` to it and sends the result; the core's answer
  // becomes the shown list. False when it failed (the shown list stays).
  const save = useCallback(
    async (change: (stored: string[], shownNow: string[]) => string[]): Promise<boolean> => {
      setSaving(true);
      try {
        const stored = readWords(await invoke('get_dictionary'));
        const next = change(stored, shown.current);
        const result = readWords(await invoke('set_dictionary', { words: next }));
        setWords(result);
        return true;
      } catch (e) {
        notices.show({ text: `Couldn't save the dictionary: ${errorText(e)}`, kind: 'error', durationMs: 8_000 });
        return false;
      } finally {
        setSaving(false);
      }
    },
    [notices],
  );

  const add = async () => {
    const text = adding;
    if (!text.trim()) return;
    setAdding('');
    await save((stored) => [...stored, text]);
  };

  const saveEdit = async () => {
    if (!editing || !editing.text.trim()) return;
    const { index, text } = editing;
    const ok = await save((stored, shownNow) => {
      const at = locate(stored, shownNow, index);
      return at < 0 ? [...stored, text] : stored.map((w, i) => (i === at ? text : w));
    });
    if (ok) setEditing(null);
  };

  const remove = async (index: number) => {
    const entry = words[index];
    let removedAt = index;
    const ok = await save((stored, shownNow) => {
      const at = locate(stored, shownNow, index);
      if (at < 0) return stored;
      removedAt = at;
      return without(stored, at);
    });
    if (!ok) return;
    notices.show({
      id: 'dictionary-removed',
      text: `Removed "${entry}"`,
      durationMs: 5_000,
      action: { label: 'Undo', run: () => void save((stored) => putBack(stored, removedAt, entry)) },
    });
  };

  return (
    <section data-testid="dictionary" className="flex flex-col gap-3">
      <h2 className="text-base font-semibold">Dictionary</h2>
      <p className="text-sm text-zinc-600">
        Names and jargon, spelled the way you want them. Write "said as -&gt; Written" for a word heard differently.
      </p>
      <form
        className="flex gap-2"
        onSubmit={(e) => {
          e.preventDefault();
          void add();
        }}
      >
        <input className={FIELD} placeholder="Add a word" aria-label="Add a word" value={adding} onChange={(e) => setAdding(e.target.value)} />
        <button type="submit" className={PRIMARY} disabled={!adding.trim() || saving}>
          Add
        </button>
      </form>
      {words.length === 0 ? (
        <p className="text-sm text-zinc-500">No words yet.</p>
      ) : (
        <ul className="flex flex-col divide-y divide-zinc-100 rounded-md border border-zinc-200 bg-white">
          {words.map((w, i) =>
            editing?.index === i ? (
              <li key={`${i}-edit`} className="flex gap-2 p-2">
                <input
                  className={FIELD}
                  aria-label="Edit word"
                  autoFocus
                  value={editing.text}
                  onChange={(e) => setEditing({ index: i, text: e.target.value })}
                />
                <button type="button" className={BUTTON} onClick={() => setEditing(null)}>
                  Cancel
                </button>
                <button type="button" className={PRIMARY} disabled={!editing.text.trim() || saving} onClick={() => void saveEdit()}>
                  Save
                </button>
              </li>
            ) : (
              <li key={`${i}-${w}`} data-testid="dictionary-entry" className="flex items-center gap-2 px-3 py-2 text-sm">
                <span className="min-w-0 flex-1 truncate">{w}</span>
                <button type="button" className={BUTTON} disabled={editing !== null} onClick={() => setEditing({ index: i, text: w })}>
                  Edit
                </button>
                <button type="button" className={BUTTON} disabled={editing !== null || saving} onClick={() => void remove(i)}>
                  Remove
                </button>
              </li>
            ),
          )}
        </ul>
      )}
    </section>
  );
}

function SnippetEditor(props: {
  list: Snippet[];
  index: number;
  onCancel: () => void;
  onSave: (trigger: string, text: string) => void;
}) {
  const start = props.list[props.index];
  const [trigger, setTrigger] = useState(start?.trigger ?? '');
  const [text, setText] = useState(start?.text ?? '');
  const problem = snippetProblem(props.list, props.index, trigger, text);
  return (
    <div data-testid="snippet-editor" className="flex flex-col gap-2 rounded-md border border-zinc-200 bg-white p-3">
      <input
        className={FIELD}
        autoFocus
        aria-label="Trigger"
        placeholder="When I say… (e.g. my email address)"
        value={trigger}
        onChange={(e) => setTrigger(e.target.value)}
      />
      <textarea className={FIELD} rows={3} aria-label="Paste this" placeholder="Paste this" value={text} onChange={(e) => setText(e.target.value)} />
      {problem?.kind === 'duplicate' && (
        <p role="alert" className="text-xs text-red-700">
          {problem.text}
        </p>
      )}
      <div className="flex justify-end gap-2">
        <button type="button" className={BUTTON} onClick={props.onCancel}>
          Cancel
        </button>
        <button type="button" className={PRIMARY} disabled={problem !== null} onClick={() => props.onSave(trigger, text)}>
          Save
        </button>
      </div>
    </div>
  );
}

function Snippets() {
  const frame = useFrame();
  const notices = useNotices();
  const list = readSnippets(frame.settings.snippets);
  const [editing, setEditing] = useState<number | null>(null);

  // The core takes the list first; only then is the setting written, and the shown list is the
  // setting.
  const send = async (next: Snippet[]): Promise<boolean> => {
    try {
      await invoke('set_snippets', { snippets: next });
    } catch (e) {
      console.error('set_snippets failed:', e);
      notices.show({ text: "Couldn't save that setting", kind: 'error', durationMs: 8_000 });
      return false;
    }
    await frame.updateSetting('snippets', next);
    return true;
  };

  const remove = async (index: number) => {
    const gone = list[index];
    if (!(await send(without(list, index)))) return;
    notices.show({
      id: 'snippet-removed',
      text: `Removed snippet "${gone.trigger}"`,
      durationMs: 5_000,
      action: {
        label: 'Undo',
        run: () => void send(putBack(readSnippets(latest.current), index, gone)),
      },
    });
  };
  // The undo runs after the setting changed: it reads the list as it is then.
  const latest = useRef<unknown>(frame.settings.snippets);
  latest.current = frame.settings.snippets;

  const editor = (index: number) => (
    <SnippetEditor
      key={`editor-${index}`}
      list={list}
      index={index}
      onCancel={() => setEditing(null)}
      onSave={(trigger, text) =>
        void send(savedSnippet(list, index, trigger, text)).then((ok) => ok && setEditing(null))
      }
    />
  );

  return (
    <section data-testid="snippets" className="flex flex-col gap-3">
      <div className="flex items-center justify-between">
        <h2 className="text-base font-semibold">Snippets</h2>
        <button type="button" className={BUTTON} disabled={editing !== null} onClick={() => setEditing(list.length)}>
          Add snippet
        </button>
      </div>
      <p className="text-sm text-zinc-600">Say a trigger on its own and its text is pasted instead.</p>
      {list.length === 0 && editing === null && <p className="text-sm text-zinc-500">No snippets yet.</p>}
      {list.length > 0 && (
        <ul className="flex flex-col gap-1">
          {list.map((s, i) =>
            editing === i ? (
              <li key={`edit-${i}`}>{editor(i)}</li>
            ) : (
              <li key={`${i}-${s.trigger}`} data-testid="snippet" className="flex items-center gap-2 rounded-md border border-zinc-200 bg-white px-3 py-2 text-sm">
                <span className="shrink-0 font-medium">"{s.trigger}"</span>
                <span className="min-w-0 flex-1 truncate text-zinc-600" title={s.text}>
                  {s.text.replace(/\s*\n\s*/g, ' ')}
                </span>
                <button type="button" className={BUTTON} disabled={editing !== null} onClick={() => setEditing(i)}>
                  Edit
                </button>
                <button type="button" className={BUTTON} disabled={editing !== null} onClick={() => void remove(i)}>
                  Remove
                </button>
              </li>
            ),
          )}
        </ul>
      )}
      {editing !== null && editing >= list.length && editor(list.length)}
    </section>
  );
}

export function DictionaryPage() {
  return (
    <PageFrame id="dictionary" title="Dictionary & snippets">
      <Dictionary />
      <Snippets />
    </PageFrame>
  );
}
