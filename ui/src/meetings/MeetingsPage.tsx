// The Meetings page: every meeting by day, newest first, with a search field that also asks
// across meetings and documents, the project filter, the start button, the recording in
// progress and a preview of the meeting under the pointer.
import { type FormEvent, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';

import { invoke } from '../shell';

import { useFrame } from '../app/frame';
import { LiveView, NoteView } from '../app/later';
import { useFlag } from '../app/flags';
import { displayForm } from '../common/combo';
import { PageFrame } from '../common/PageFrame';
import { Windowed } from '../common/Windowed';
import { canRetry, useVoiceState, voicePlaces } from '../common/voiceState';
import { FilterChips, ProjectPicker, useProjectTags } from '../projects/ProjectPicker';
import { liveProjects, tagNames } from '../projects/tags';
import { AskAnswer, useAsker } from '../search/AskAnswer';
import { dueLabel, todosForActionItems } from '../todos/rules';
import { useMeetingTodos } from '../todos/todoState';
import { clock } from './live';
import { type ListItem, type MeetingSummary, asSummaries, dayGroups, listItems, rowDetail, rowTime, statusLabel, visibleMeetings } from './list';
import { useMeetings } from './useMeetings';

export function MeetingsPage() {
  const frame = useFrame();
  const { model, state } = useMeetings();
  const tags = useProjectTags('meetings');
  const asker = useAsker();
  const answersFlag = useFlag('answers');
  const [query, setQuery] = useState('');
  // The meeting under the pointer is the preview's alone: rows pass under a still pointer as the
  // list scrolls, and each would draw the whole page again.
  const hovered = useMemo(() => new Hovered(), []);
  const [wide, setWide] = useState(() => window.innerWidth >= 900);
  const voice = useVoiceState();
  const places = voicePlaces(voice, frame.auth.authenticated);
  const voiceText = places.notice;

  useEffect(() => {
    const onResize = () => setWide(window.innerWidth >= 900);
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  // The tags follow the meeting list.
  useEffect(() => {
    void tags.read();
  }, [tags, state.listVersion]);
  // The search and the project filter run in the store, over every meeting.
  const filter = tags.state.filter;
  useEffect(() => {
    model.setListQuery({ search: query, project: filter });
  }, [model, query, filter]);
  const liveId = state.liveNote?.id ?? null;
  useEffect(() => {
    if (liveId !== null) tags.liveMeeting(liveId);
  }, [liveId, tags]);
  // Opened with a seed from the search box: its text fills the field.
  const seeded = useRef<string | null>(null);
  useEffect(() => {
    if (frame.page === 'notes' && frame.seed !== null && frame.seed !== seeded.current) {
      seeded.current = frame.seed;
      setQuery(frame.seed);
    }
  }, [frame.page, frame.seed]);

  useFirstPageLogged(state.load !== 'loading');

  // The rows read are the store's answer for the query; until the answer to a newer query comes,
  // the same rules keep the rows already read in step with the field. Made again only when one of
  // those changes (or the day does), not on every render: a list of thousands sorts and labels
  // every row.
  const day = new Date().toDateString();
  const all = useMemo(() => asSummaries(state.notes), [state.notes]);
  const hiddenLive = state.recording ? liveId : null;
  // The projects' meetings count only under a filter: a read of the projects at start would
  // otherwise make the list anew and draw every row again.
  const filtering = tags.state.filter;
  const filterTags = filtering === null ? NO_TAGS : tags.state.tags;
  const groups = useMemo(
    () => dayGroups(visibleMeetings(all, { liveId: hiddenLive, filter: filtering, tags: filterTags, query }), new Date()),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [all, hiddenLive, filtering, filterTags, query, day],
  );
  const items = useMemo(() => listItems(groups), [groups]);
  // The pages far below the rows drawn go (MeetingsModel.keepTo).
  const keepTo = useCallback((drawn: number) => model.keepTo(drawn), [model]);
  // A row's handlers reach the page's latest ones through this, so that a row is drawn again
  // only when what it shows changes, not on each of the page's renders (the voice, the sign-in,
  // the settings and the to-dos each render the page a few times as the program starts).
  const act = useRef({ open: (_id: number) => {}, start: (_id: number) => {}, retry: (_id: number) => {} });
  const signedIn = frame.auth.authenticated;
  const startDisabled = state.busy || state.memo || !places.record.enabled;
  const startTitle = state.recording ? 'Already recording' : (places.record.why ?? undefined);
  // A prepared meeting's Start follows the voice on its own (voice getting ready at start would
  // otherwise draw every row again).
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const startState = useMemo(() => new StartState(startDisabled, startTitle), []);
  useLayoutEffect(() => startState.set(startDisabled, startTitle), [startState, startDisabled, startTitle]);
  const tagsState = tags.state;
  const renderItem = useCallback(
    (item: ListItem<MeetingSummary>) =>
      item.kind === 'head' ? (
        <h2 data-testid="day-group" className="mb-1 mt-3 text-[12px] font-semibold uppercase tracking-wide text-zinc-500">
          {item.label}
        </h2>
      ) : (
        <MeetingRow
          m={item.meeting}
          label={item.label}
          names={tagNames(tagsState, item.meeting.id)}
          onOpen={() => act.current.open(item.meeting.id)}
          onHover={() => hovered.set(item.meeting.id)}
          tagsPicker={<ProjectPicker tags={tags} itemId={item.meeting.id} label={`Projects for ${item.meeting.title}`} />}
          signedIn={signedIn}
          start={{ state: startState, run: () => act.current.start(item.meeting.id) }}
          retry={() => act.current.retry(item.meeting.id)}
        />
      ),
    // The picker reads the projects from `tags` itself: a new state draws the rows again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [tags, tagsState, hovered, signedIn, startState],
  );

  if (state.recording && frame.liveShown) return <LiveView localOnly={!frame.settings.cloudEnabled} />;
  if (state.open) return <NoteView />;

  const startMeeting = async (noteId?: number) => {
    if (noteId === undefined) tags.startPressed();
    if (!(await frame.startMeeting(noteId ?? null))) tags.forgetStart();
  };

  const openMeeting = (id: number) => {
    tags.forgetStart();
    void model.openNote(id);
  };
  act.current = {
    open: openMeeting,
    start: (id) => void startMeeting(id),
    retry: (id) => void model.regenerate(id),
  };

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (answersFlag) asker.ask(query);
  };

  const loadMore = () => void model.loadMore();
  const shortcut = frame.settings.shortcuts.recordNotes;
  const filterName = liveProjects(tags.state.projects).find((p) => p.id === tags.state.filter)?.name;
  const ask = asker.state && asker.state.q === query.trim() ? asker.state : null;

  let body: React.ReactNode;
  if (state.load === 'loading') body = null;
  else if (state.load === 'error')
    body = (
      <p className="text-[13px] text-zinc-600">
        Couldn’t load your meetings.{' '}
        <button type="button" className="underline" onClick={() => void model.refresh()}>
          Retry
        </button>
      </p>
    );
  else if (!state.hasMeetings) body = <p className="text-[13px] text-zinc-500">{places.emptyList}</p>;
  else if (tags.state.filter !== null && filterName && !state.projectHasMeetings)
    body = <p className="text-[13px] text-zinc-500">No meetings in {filterName} yet.</p>;
  else if (groups.length === 0) body = <p className="text-[13px] text-zinc-500">No notes match "{query.trim()}".</p>;
  else
    body = (
      <Windowed
        items={items}
        keyOf={itemKey}
        estimate={itemHeight}
        onNearEnd={loadMore}
        onDrawn={keepTo}
        testId="meeting-rows"
        render={renderItem}
      />
    );

  const searchPlaceholder = answersFlag ? 'Search or ask a question' : 'Search titles and summaries';
  return (
    <PageFrame id="notes" title="Meetings" full={items.length > 0}>
      <form onSubmit={submit} className="flex items-center gap-2">
        {/* As wide as its placeholder: an empty list leaves the page as wide as its content, and a
            short line under the field (voice setting up) left the field too narrow for its words. */}
        <input
          aria-label="Search notes"
          placeholder={searchPlaceholder}
          size={searchPlaceholder.length}
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          className="min-w-0 flex-1 rounded-md border border-zinc-300 px-2.5 py-1.5 text-[13px]"
        />
        {answersFlag && query.trim() !== '' && (
          <button type="submit" className="rounded-md border border-zinc-300 px-3 py-1.5 text-sm hover:bg-zinc-100">
            Ask
          </button>
        )}
        <button
          data-tour="start-meeting"
          type="button"
          className="rounded-md bg-zinc-900 px-3 py-1.5 text-sm text-white disabled:opacity-50"
          title={state.recording ? 'Already recording' : shortcut ? `Start meeting (${displayForm(shortcut)})` : undefined}
          disabled={state.busy || state.memo || state.recording || !places.record.enabled}
          onClick={() => void startMeeting()}
        >
          Start meeting
          {wide && shortcut && <span className="ml-2 text-[11px] text-zinc-300">{displayForm(shortcut)}</span>}
        </button>
      </form>
      <FilterChips tags={tags} />
      {voiceText && (
        <p data-testid="voice-state" className="text-[13px] text-zinc-600">
          {voiceText}
          {canRetry(voice) && (
            <button type="button" className="ml-2 underline" onClick={voice.retry}>
              Retry
            </button>
          )}
        </p>
      )}
      <div className="flex gap-4">
        <div className="flex min-w-0 flex-1 flex-col" data-testid="meetings-list">
          {state.recording && (
            <div data-testid="recording-row" className="flex items-center gap-2 rounded-md bg-zinc-100 px-3 py-2 text-[13px]">
              <span className={`size-2 rounded-full ${state.status.paused ? 'bg-zinc-400' : 'animate-recording bg-red-500'}`} />
              <span>{state.status.paused ? 'Paused' : 'Recording'}</span>
              <span className="text-zinc-500">· {clock(state.elapsed)}</span>
              <button type="button" className="ml-auto rounded px-2 hover:bg-zinc-200" onClick={() => frame.setLiveShown(true)}>
                Open
              </button>
            </div>
          )}
          {ask && (
            <div className="my-2 rounded-md border border-zinc-200 bg-white p-3">
              <AskAnswer state={ask} />
            </div>
          )}
          {body}
        </div>
        {wide && !frame.tourRunning && <Preview hovered={hovered} all={all} first={groups[0]?.meetings[0] ?? null} />}
      </div>
    </PageFrame>
  );
}

// The start-up's line for the list's first page on screen: two frames after the first read was
// drawn (what shows then: rows, the empty list's words or the failure), once per window.
let firstPageLogged = false;
function useFirstPageLogged(drawn: boolean) {
  useEffect(() => {
    if (!drawn || firstPageLogged) return;
    firstPageLogged = true;
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        invoke('log_startup', { step: 'meetings list', ms: Math.round(performance.now()) }).catch(() => {});
      }),
    );
  }, [drawn]);
}

// The meeting under the pointer, held outside React's state so that only the preview hears it.
class Hovered {
  id: number | null = null;
  private listeners = new Set<() => void>();
  set(id: number) {
    if (id === this.id) return;
    this.id = id;
    this.listeners.forEach((f) => f());
  }
  subscribe = (f: () => void) => {
    this.listeners.add(f);
    return () => void this.listeners.delete(f);
  };
  read = () => this.id;
}

function Preview({ hovered, all, first }: { hovered: Hovered; all: MeetingSummary[]; first: MeetingSummary | null }) {
  const id = useSyncExternalStore(hovered.subscribe, hovered.read);
  const preview = all.find((m) => m.id === id) ?? first;
  if (!preview) return null;
  return (
    <aside aria-label="Preview" className="w-[340px] shrink-0 rounded-md border border-zinc-200 bg-white p-3 text-[13px]">
      <div className="mb-1 text-[11px] font-semibold uppercase text-zinc-500">Preview</div>
      <div className="font-medium">{preview.title}</div>
      <ul className="mt-1 list-disc pl-4 text-zinc-700">
        {(preview.summary ?? []).slice(0, 5).map((s, i) => (
          <li key={i}>{s}</li>
        ))}
      </ul>
      <PreviewItems m={preview} />
    </aside>
  );
}

function PreviewItems({ m }: { m: MeetingSummary }) {
  const { todos, today } = useMeetingTodos(m.id);
  const items = (m.action_items ?? []).slice(0, 4);
  const linked = todosForActionItems(items.length, todos, m.id);
  return (
    <ul className="mt-2 flex flex-col gap-0.5">
      {items.map((it, i) => {
        const todo = linked[i];
        const due = todo ? dueLabel(todo, today) : (it.due ?? '');
        const owner = todo?.owner ?? it.owner ?? '';
        const extra = [owner, due ? `due ${due}` : ''].filter(Boolean).join(', ');
        return (
          <li key={i}>
            {todo?.status === 'done' ? '☑' : '☐'} {todo?.text ?? it.text}
            {extra && <span className="text-zinc-500"> ({extra})</span>}
          </li>
        );
      })}
    </ul>
  );
}

// Whether a prepared meeting's Start can be pressed, and why not, held outside React's state so
// that only the Start buttons hear it.
class StartState {
  private listeners = new Set<() => void>();
  private value: { disabled: boolean; title?: string };
  constructor(disabled: boolean, title?: string) {
    this.value = { disabled, title };
  }
  set(disabled: boolean, title?: string) {
    if (disabled === this.value.disabled && title === this.value.title) return;
    this.value = { disabled, title };
    this.listeners.forEach((f) => f());
  }
  subscribe = (f: () => void) => {
    this.listeners.add(f);
    return () => void this.listeners.delete(f);
  };
  read = () => this.value;
}

function StartButton({ state, run }: { state: StartState; run(): void }) {
  const { disabled, title } = useSyncExternalStore(state.subscribe, state.read);
  return (
    <button type="button" disabled={disabled} title={title} className="rounded border border-zinc-300 px-2 hover:bg-zinc-100 disabled:opacity-50" onClick={run}>
      Start
    </button>
  );
}

// No project holds a meeting, for the list while no project filter is chosen.
const NO_TAGS = new Map<number, number[]>();

const itemKey = (item: ListItem<MeetingSummary>) => (item.kind === 'head' ? `head:${item.label}` : `m:${item.meeting.id}`);
// A heading and a row of one line of title and one of detail, as drawn; measured once drawn.
const itemHeight = (item: ListItem<MeetingSummary>) => (item.kind === 'head' ? 34 : 52);

function MeetingRow(props: {
  m: MeetingSummary;
  label: string;
  names: string;
  onOpen(): void;
  onHover(): void;
  tagsPicker: React.ReactNode;
  signedIn: boolean;
  start: { state: StartState; run(): void };
  retry(): void;
}) {
  const { m } = props;
  const status = statusLabel(m.status, props.signedIn, m.unfinished === true);
  return (
    <div data-meeting={m.id} data-group={props.label} className="flex items-start gap-2 rounded-md px-2 py-1.5 hover:bg-zinc-100" onMouseEnter={props.onHover} onFocus={props.onHover}>
      <div className="min-w-0 flex-1">
        {/* The title has its line to itself, so the picker never cuts it short. */}
        <button type="button" title={m.title} className="block max-w-full truncate text-left text-[14px] font-medium hover:underline" onClick={props.onOpen}>
          {m.title}
        </button>
        <div className="flex flex-wrap items-center gap-x-2 text-[12px] text-zinc-500">
          <span data-testid="meeting-detail">{rowDetail(m, props.names)}</span>
          {props.tagsPicker}
        </div>
      </div>
      <div className="flex shrink-0 flex-col items-end gap-0.5 text-[12px]">
        <span className="text-zinc-500">{rowTime(m, props.label)}</span>
        {status && <span className="text-zinc-600">{status}</span>}
        {m.status === 'prepared' && <StartButton {...props.start} />}
        {m.status === 'failed' && (
          <button type="button" className="rounded border border-zinc-300 px-2 hover:bg-zinc-100" onClick={props.retry}>
            Retry
          </button>
        )}
      </div>
    </div>
  );
}
