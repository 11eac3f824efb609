// The Dictation page: what dictation did for the user, the polish tile and the history day by
// day with search, copy, paste again and a delete that can be undone for 5 s.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';

import { displayForm } from '../common/combo';
import { copyToClipboard } from '../common/clipboard';
import { appLocale, dateFormat } from '../common/locale';
import { PageFrame } from '../common/PageFrame';
import { PagedReads, pageOf } from '../common/pagedReads';
import { Windowed } from '../common/Windowed';
import { useNotices } from '../common/notices';
import { useFrame } from '../app/frame';
import { invoke, listen } from '../shell';
import { BUTTON, LINK, errorText } from '../settings-dialog/controls';
import { useHosted } from '../settings-dialog/hosted';
import {
  type DictationEntry,
  type DictationStats,
  HISTORY_PAGE,
  HISTORY_REREAD_MAX,
  NO_STATS,
  groupHistory,
  keepPeriod,
  readEntries,
  readStats,
  savedText,
} from './history';
import { PendingDeletes, UNDO_MS } from './pendingDeletes';

function Stats({ stats }: { stats: DictationStats }) {
  const saved = savedText(stats.savedMs);
  const cell = (value: string, label: string) => (
    <div className="flex flex-1 flex-col rounded-md border border-zinc-200 bg-white p-3">
      <span className="text-lg font-semibold">{value}</span>
      <span className="text-xs text-zinc-500">{label}</span>
    </div>
  );
  return (
    <div data-testid="dictation-stats" className="flex flex-col gap-2">
      <div className="flex gap-3">
        {cell(stats.totalWords.toLocaleString(appLocale()), 'words')}
        {cell(String(stats.wpm), 'words per minute')}
        {cell(String(stats.streakDays), 'day streak')}
      </div>
      {saved && (
        <p data-testid="time-saved" className="text-sm text-zinc-600" title="Typing the same words at 40 words a minute, minus the time you spent speaking.">
          {saved}
        </p>
      )}
    </div>
  );
}

function PolishTile() {
  const frame = useFrame();
  const notices = useNotices();
  const hosted = useHosted();
  const s = frame.settings;
  const turnOn = async () => {
    try {
      await invoke('set_polish_settings', { cloud: s.cloudPolish, auto: s.autoPolish, selection: true });
    } catch (e) {
      console.error('set_polish_settings failed:', e);
      notices.show({ text: "Couldn't save that setting", kind: 'error', durationMs: 8_000 });
      return;
    }
    await frame.updateSetting('cloudPolishSelection', true);
  };
  let state;
  if (!s.cloudEnabled) state = <span className="text-sm text-zinc-500">Needs Cloud, which is off.</span>;
  else if (!s.cloudPolishSelection)
    state = (
      <span className="flex items-center gap-2 text-sm text-zinc-500">
        Off.
        <button type="button" className={BUTTON} onClick={() => void turnOn()}>
          Turn on
        </button>
      </span>
    );
  else
    state = (
      <button type="button" className={BUTTON} onClick={() => hosted.openPolishTryout?.('dictation_tile')}>
        Try it
      </button>
    );
  return (
    <div data-testid="polish-tile" data-tour="polish-tile" className="flex items-center justify-between gap-4 rounded-md border border-zinc-200 bg-white p-3">
      <div className="flex flex-col gap-0.5">
        <span className="text-sm font-medium">
          Polish selected text <kbd className="ml-1 text-xs text-zinc-500">{displayForm(s.voiceShortcuts.polishSelection)}</kbd>
        </span>
        <span className="text-xs text-zinc-500">Works in any app. Fixes grammar and spelling, keeps your tone. Press again to undo.</span>
        <button type="button" className={`${LINK} self-start`} onClick={() => frame.openSettings('General')}>
          Settings › General
        </button>
      </div>
      {state}
    </div>
  );
}

// The list as drawn, one item a line: each day's heading, then its dictations.
type HistoryItem = { kind: 'head'; label: string } | { kind: 'row'; entry: DictationEntry };

function listItems(groups: { label: string; entries: DictationEntry[] }[]): HistoryItem[] {
  return groups.flatMap((g): HistoryItem[] => [{ kind: 'head', label: g.label }, ...g.entries.map((entry) => ({ kind: 'row' as const, entry }))]);
}

const itemKey = (item: HistoryItem) => (item.kind === 'head' ? `head:${item.label}` : `d:${item.entry.id}`);
// A heading, and a row of one line of text and one of its application; measured once drawn.
const itemHeight = (item: HistoryItem) => (item.kind === 'head' ? 32 : 58);

function EntryRow({ entry, onDelete }: { entry: DictationEntry; onDelete: (id: number) => void }) {
  const notices = useNotices();
  const [busy, setBusy] = useState(false);
  const [open, setOpen] = useState(false);
  const [overflows, setOverflows] = useState(false);
  const text = useRef<HTMLParagraphElement>(null);
  useLayoutEffect(() => {
    const el = text.current;
    if (el && !open) setOverflows(el.scrollHeight > el.clientHeight + 1);
  }, [entry.text, open]);

  const run = async (what: 'copy' | 'paste', value: string) => {
    setBusy(true);
    try {
      if (what === 'copy') {
        await copyToClipboard(value);
        notices.show({ text: 'Copied.', durationMs: 2_000 });
      } else {
        await invoke('paste_dictation', { text: value });
        notices.show({ text: 'Pasted', durationMs: 2_000 });
      }
    } catch (e) {
      notices.show({ text: `Couldn't ${what}: ${errorText(e)}`, kind: 'error', durationMs: 8_000 });
    } finally {
      setBusy(false);
    }
  };
  const time = dateFormat({ hour: '2-digit', minute: '2-digit' }).format(entry.at);
  const action = (label: string, fn: () => void) => (
    <button type="button" className="rounded px-1.5 py-0.5 text-xs hover:bg-zinc-100 disabled:opacity-50" disabled={busy} onClick={fn}>
      {label}
    </button>
  );
  return (
    <div data-testid="dictation-entry" data-id={entry.id} className="group flex gap-3 border-x border-b border-zinc-200 bg-white px-3 py-2">
      <span className="w-12 shrink-0 text-xs text-zinc-500">{time}</span>
      <div className="flex min-w-0 flex-1 flex-col gap-1">
        <p ref={text} className={`whitespace-pre-wrap text-sm ${open ? '' : 'line-clamp-4'}`}>
          {entry.text}
        </p>
        {(overflows || open) && (
          <button type="button" className={`${LINK} self-start`} onClick={() => setOpen(!open)}>
            {open ? 'less' : 'more'}
          </button>
        )}
        {entry.appName && <span className="text-xs text-zinc-500">{entry.appName}</span>}
      </div>
      <div className="flex shrink-0 items-start gap-1 opacity-0 group-focus-within:opacity-100 group-hover:opacity-100">
        {action('Copy', () => void run('copy', entry.text))}
        {action('Paste again', () => void run('paste', entry.text))}
        {entry.heard !== null && action('Copy as heard', () => void run('copy', entry.heard!))}
        {entry.heard !== null && action('Paste as heard', () => void run('paste', entry.heard!))}
        {action('Delete', () => onDelete(entry.id))}
      </div>
    </div>
  );
}

export function DictationPage() {
  const frame = useFrame();
  const notices = useNotices();
  const s = frame.settings;
  const [search, setSearch] = useState('');
  // The last answer with the search it answered (none until the first read): what the list and
  // its empty lines say follows the answer, not the field, whose newer text may not have been
  // asked about yet. The list holds the pages read so far; `next` is where the next one starts.
  const [answer, setAnswer] = useState<{ search: string; entries: DictationEntry[]; next: string | null } | null>(null);
  const [stats, setStats] = useState<DictationStats>(NO_STATS);
  const [loadError, setLoadError] = useState(false);
  const [hidden, setHidden] = useState<ReadonlySet<number>>(new Set());
  const searchRef = useRef(search);
  searchRef.current = search;
  const answerRef = useRef(answer);
  answerRef.current = answer;
  const asked = useRef(0);
  const pages = useMemo(() => new PagedReads(HISTORY_PAGE, HISTORY_REREAD_MAX), []);

  const read = useCallback(async () => {
    const n = ++asked.current;
    const search = searchRef.current.trim();
    const limit = pages.topLimit(answerRef.current?.entries.length ?? 0);
    try {
      await pages.top(Promise.all([invoke('list_dictation_history', { search, limit, cursor: null }), invoke('dictation_stats')]), ([list, st]) => {
        const page = pageOf(list, 'entries');
        const entries = readEntries(page.rows);
        pages.held(entries.length, page.next);
        setAnswer({ search, entries, next: page.next });
        setStats(readStats(st));
        setLoadError(false);
      });
    } catch (e) {
      console.error('Reading the dictation history failed:', e);
      if (n === asked.current) setLoadError(true);
    }
  }, [pages]);

  // The next page as the list's end comes near.
  const loadMore = useCallback(() => {
    const at = answerRef.current;
    if (!at) return;
    pages
      .more(
        at.next,
        (cursor) => invoke('list_dictation_history', { search: at.search, limit: HISTORY_PAGE, cursor }),
        (reply) => {
          const page = pageOf(reply, 'entries');
          setAnswer((now) => {
            if (!now) return now;
            const entries = [...now.entries, ...readEntries(page.rows)];
            pages.held(entries.length, page.next);
            return { ...now, entries, next: page.next };
          });
        },
      )
      .catch((e) => console.error('Reading more of the dictation history failed:', e));
  }, [pages]);
  // The pages far below the rows drawn go (PagedReads.cut).
  const keepTo = useCallback(
    (drawn: number) => {
      const cut = pages.cut(drawn);
      if (cut) setAnswer((now) => (now && cut.end < now.entries.length ? { ...now, entries: now.entries.slice(0, cut.end), next: cut.next } : now));
    },
    [pages],
  );

  useEffect(() => {
    void read();
  }, [read, search]);
  useEffect(() => {
    const onFocus = () => void read();
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [read]);

  const show = useCallback((id: number) => {
    setHidden((h) => {
      const next = new Set(h);
      next.delete(id);
      return next;
    });
  }, []);

  const pending = useMemo(() => new PendingDeletes({ sent: () => {}, failed: () => {} }), []);
  pending.setOutcome({
    sent: (id) => {
      notices.dismiss(`dictation-deleted-${id}`);
      void read().then(() => show(id));
    },
    failed: (id, e) => {
      notices.dismiss(`dictation-deleted-${id}`);
      show(id);
      notices.show({ text: `Couldn't delete: ${errorText(e)}`, kind: 'error', durationMs: 8_000 });
    },
  });

  // Held deletes go out when the page goes away, the window hides or unloads, or the app quits.
  useEffect(() => {
    const onVisibility = () => {
      if (document.visibilityState === 'hidden') pending.flush();
    };
    const flush = () => pending.flush(true);
    document.addEventListener('visibilitychange', onVisibility);
    window.addEventListener('pagehide', flush);
    window.addEventListener('beforeunload', flush);
    const stop = listen('quit-saving', flush);
    return () => {
      document.removeEventListener('visibilitychange', onVisibility);
      window.removeEventListener('pagehide', flush);
      window.removeEventListener('beforeunload', flush);
      void stop.then((f) => f());
      pending.flush();
    };
  }, [pending]);

  const remove = (id: number) => {
    setHidden((h) => new Set(h).add(id));
    pending.hold(id);
    notices.show({
      id: `dictation-deleted-${id}`,
      text: 'Dictation deleted',
      durationMs: UNDO_MS,
      action: { label: 'Undo', run: () => pending.undo(id) && show(id) },
    });
  };

  const groups = answer ? groupHistory(answer.entries, hidden, new Date()) : [];
  const openDictationSettings = (
    <button type="button" className={BUTTON} onClick={() => frame.openSettings('Dictation')}>
      Open Settings
    </button>
  );
  let body;
  if (loadError)
    body = (
      <div className="flex items-center gap-3 text-sm">
        Couldn't load dictations
        <button type="button" className={BUTTON} onClick={() => void read()}>
          Retry
        </button>
      </div>
    );
  else if (!s.dictationHistory)
    body = (
      <div className="flex flex-col items-start gap-2 text-sm text-zinc-600">
        Dictation history is off. Turn on Keep dictation history in Settings › Dictation to see what you dictate here.
        {openDictationSettings}
      </div>
    );
  else if (answer !== null && groups.length === 0 && !answer.search)
    body = (
      <div className="flex flex-col items-start gap-2 text-sm text-zinc-600">
        Nothing yet. What you dictate is kept here {keepPeriod(s.historyDays)}. Change this in Settings › Dictation.
        {openDictationSettings}
      </div>
    );
  else if (answer !== null && groups.length === 0)
    body = <p className="text-sm text-zinc-600">No dictations match "{answer.search}".</p>;
  else
    body = (
      <Windowed
        items={listItems(groups)}
        keyOf={itemKey}
        estimate={itemHeight}
        onNearEnd={loadMore}
        onDrawn={keepTo}
        testId="dictation-list"
        render={(item: HistoryItem) =>
          item.kind === 'head' ? (
            <h3 className="pb-1 pt-3 text-xs font-semibold uppercase tracking-wide text-zinc-500">{item.label}</h3>
          ) : (
            <EntryRow entry={item.entry} onDelete={remove} />
          )
        }
      />
    );

  return (
    <PageFrame id="dictation" title="Dictation" full={groups.length > 0}>
      <Stats stats={stats} />
      <PolishTile />
      {s.dictationHistory && !loadError && (
        <input
          type="search"
          aria-label="Search dictations"
          placeholder="Search dictations"
          className="rounded-md border border-zinc-300 px-3 py-1.5 text-sm"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
      )}
      <div data-testid="dictation-history" className="flex flex-col">
        {body}
      </div>
    </PageFrame>
  );
}
