// The home view: settings, navigation, the sidebar and the pages, the events the whole window
// answers, the window's own keys and the global app shortcuts.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { displayForm } from '../common/combo';
import { sentence, useNotices } from '../common/notices';
import { useVoiceState, voicePress } from '../common/voiceState';
import { VOICE_BAR_CONFIG_EVENT, VOICE_BAR_READY_EVENT } from '../pieces/voiceBar';
import { currentWindow, emitTo, globalShortcut, invoke, listen } from '../shell';
import { type AuthState, useSignInState } from './App';
import { MeetingsContext, useMeetingsModel } from '../meetings/useMeetings';
import { useGate } from './signin/gate';
import { FrameContext, type Frame, type Jump, type PageId } from './frame';
import { Pages } from './Pages';
import {
  CloudSheet,
  FeedbackSheet,
  NotepadView,
  RecordingBanner,
  SearchBox,
  SettingsDialog,
  mailFeedback,
} from './later';
import { Guides } from '../onboarding/Guides';
import { startDecision } from '../meetings/start';
import {
  activeShortcuts,
  hideRefusedText,
  historyNoticeText,
  mayHide,
  movedWithin,
  polishHint,
  refusedKeysNotice,
  stealthWanted,
  storesNotice,
  voiceBarConfig,
  type Way,
} from './rules';
import { useSettings } from './settings/useSettings';
import { ShortcutQueue } from './shortcutQueue';
import { windowKeyOf } from './windowKeys';
import Sidebar from './Sidebar';
import { TodoStateContext, useTodoState } from '../todos/todoState';
import { analytics } from './flags';
import { CallBannerOffer } from '../overlays/CallBannerOffer';
import { setCloudSheetOpen } from '../settings-dialog/cloudSheet';
import { sendLeftoverDeletes } from '../dictation/pendingDeletes';
import { NotepadPlacer, notepadActive, startWindowTime } from '../meetings/notepad';
import { ProjectListContext, useProjectListState } from '../projects/useProjectList';

const sinceStart = () => Math.round(performance.now());

// Logged only: the frame never fails because of these.
function quietly(p: Promise<unknown>, what: string) {
  p.catch((e) => console.warn(`${what} failed:`, e));
}

export default function Home({ auth }: { auth: AuthState }) {
  const notices = useNotices();
  const { settings, updateSetting, setCloudEnabled, isLoaded } = useSettings();
  const [page, setPage] = useState<PageId>('notes');
  const [openProject, setOpenProject] = useState<number | null>(null);
  const [settingsDialog, setSettingsDialog] = useState<{ open: boolean; tab: string }>({
    open: false,
    tab: 'General',
  });
  const [searchOpen, setSearchOpen] = useState(false);
  const [tourRunning, setTourRunning] = useState(false);
  const [feedbackOpen, setFeedbackOpen] = useState(false);
  const gate = useGate();
  const signInReason = gate.reason;
  const [dictating, setDictating] = useState(false);
  const [voiceIntroDue, setVoiceIntroDue] = useState(false);
  const [meetingSetupRequested, requestMeetingSetup] = useState(false);
  const [shortcutsEnabled, setShortcutsEnabled] = useState(true);
  // Stable across renders, so the window's listeners are not taken down and put back each time.
  const gateRef = useRef(gate);
  gateRef.current = gate;
  const meetingInputs = useMemo(
    () => ({ chosen: settings.microphone, localOnly: !settings.cloudEnabled, signedIn: auth.authenticated }),
    [settings.microphone, settings.cloudEnabled, auth.authenticated],
  );
  const meetings = useMeetingsModel(meetingInputs, (reason) => gateRef.current.askForSignIn(reason));
  const recording = meetings.state.recording;
  const quickNote = meetings.state.memo;
  const [notepadRequested, requestNotepad] = useState(false);
  const compactPanel = notepadActive(notepadRequested, recording, meetings.state.starting);
  const recordingLocalOnly = recording && !settings.cloudEnabled;
  const [liveShown, setLiveShown] = useState(false);

  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  // What a press of a global shortcut reads when it comes, not when the shortcut was registered.
  const signedInRef = useRef(auth.authenticated);
  signedInRef.current = auth.authenticated;
  const dictatingRef = useRef(dictating);
  dictatingRef.current = dictating;
  const todoState = useTodoState((text) => notices.show({ text: sentence(text), kind: 'error', durationMs: 8_000 }));

  // --- analytics ----------------------------------------------------------------------------
  useEffect(() => {
    if (isLoaded) analytics().start(settingsRef.current.shareAnalytics);
  }, [isLoaded]);
  useEffect(() => {
    if (isLoaded) analytics().setCapturing(settings.shareAnalytics);
  }, [isLoaded, settings.shareAnalytics]);
  const userId = auth.userId;
  useEffect(() => {
    if (!isLoaded) return;
    const a = analytics();
    a.followAuth({ authenticated: auth.authenticated, userId, email: auth.email });
    void a.reportOpen(auth.authenticated);
    const onFocus = () => void a.reportOpen(auth.authenticated);
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [isLoaded, auth.authenticated, auth.email, userId]);

  // --- start --------------------------------------------------------------------------------
  useEffect(() => {
    quietly(invoke('log_startup', { step: 'home mounted', ms: sinceStart() }), 'log_startup');
    // Dictation deletes an earlier window held back and could not send before it went away.
    sendLeftoverDeletes();
    invoke<unknown>('stores_in_memory').then(
      (stores) => {
        const text = storesNotice(stores);
        if (text) notices.show({ id: 'stores-in-memory', text, kind: 'error', closable: true });
      },
      (e) => console.warn('stores_in_memory failed:', e),
    );
  }, [notices]);

  const openSettings = useCallback((tab?: string) => {
    setSettingsDialog((d) => ({ open: true, tab: tab ?? d.tab }));
  }, []);

  useEffect(() => {
    invoke<unknown>('voice_shortcuts_refused').then(
      (keys) => {
        const text = Array.isArray(keys) ? refusedKeysNotice(keys.filter((k) => typeof k === 'string')) : null;
        if (text)
          notices.show({
            id: 'voice-keys-refused',
            text,
            kind: 'error',
            closable: true,
            action: { label: 'Open Settings', run: () => openSettings('Shortcuts') },
          });
      },
      (e) => console.warn('voice_shortcuts_refused failed:', e),
    );
  }, [notices, openSettings]);

  // --- navigation ---------------------------------------------------------------------------
  const askForSignIn = useCallback((reason: string) => gateRef.current.askForSignIn(reason), []);
  // The voice state decides what a press that needs voice offers (voicePress).
  const voice = useVoiceState();
  const voiceRef = useRef(voice);
  voiceRef.current = voice;
  // Why voice can't come, said in the main window in place of a sign-in that couldn't help.
  const sayVoiceWhy = useCallback(
    (text: string) => {
      const main = currentWindow();
      void main.show().catch(() => {});
      void main.setFocus().catch(() => {});
      notices.show({ id: 'voice-why', text, closable: true, durationMs: 8_000 });
    },
    [notices],
  );
  const [jump, setJump] = useState<Jump | null>(null);
  const [todoFilter, setTodoFilter] = useState<number | null>(null);
  const [seed, setSeed] = useState<string | null>(null);
  const meetingsModel = meetings.model;
  const openPage = useCallback(
    (id: PageId) => {
      setOpenProject(null);
      setPage(id);
      setLiveShown(false);
      setJump(null);
      setTodoFilter(null);
      setSeed(null);
      if (id === 'notes') void meetingsModel.openNote(null);
    },
    [meetingsModel],
  );
  const openNote = useCallback(
    (id: number) => {
      openPage('notes');
      void meetingsModel.openNote(id);
    },
    [openPage, meetingsModel],
  );
  const openNoteAt = useCallback(
    (noteId: number, atMs: number | null, text: string) => {
      openNote(noteId);
      setJump({ note_id: noteId, at_ms: atMs, text });
    },
    [openNote],
  );
  const openSeeded = useCallback(
    (id: PageId, query: string) => {
      openPage(id);
      setSeed(query);
    },
    [openPage],
  );
  const projectList = useProjectListState(meetings.state.listVersion, openProject, setOpenProject);
  const openTodos = useCallback(
    (options: { meeting?: number; seed?: string }) => {
      openPage('todos');
      if (options.meeting !== undefined) setTodoFilter(options.meeting);
      if (options.seed !== undefined) setSeed(options.seed);
    },
    [openPage],
  );

  const signIn = useSignInState();
  const signOut = useCallback(async () => {
    await signIn?.signOut();
    analytics().reset();
  }, [signIn]);

  const feedbackAction = useCallback(() => {
    if (auth.authenticated) {
      setFeedbackOpen(true);
      return;
    }
    void mailFeedback(notices);
  }, [auth.authenticated, notices]);

  // --- starting and stopping a meeting -------------------------------------------------------
  // Every request to start one (the Meetings page's button, the start shortcut, the tray, the
  // voice bar) comes here. It reads the model's state as it is at that moment. What must come
  // first shows in the main window; otherwise the Notepad strip opens when it opens on a start,
  // the meeting starts and its times go to the log. True once it records.
  const showMain = useCallback(async () => {
    const main = currentWindow();
    await main.show().catch(() => {});
    await main.setFocus().catch(() => {});
  }, []);
  const startMeeting = useCallback(
    async (noteId?: number | null): Promise<boolean> => {
      const st = meetingsModel.state;
      if (st.recording || st.busy || st.memo) return false;
      // Voice that can't come: the Meetings page, shown, says why.
      if (voicePress(voiceRef.current, signedInRef.current).kind === 'why') {
        await showMain();
        return false;
      }
      const decision = startDecision(signedInRef.current, settingsRef.current);
      if (decision !== 'start') {
        await showMain();
        if (decision === 'sign-in') gateRef.current.askForSignIn('meeting');
        else if (decision === 'voice-setup') setVoiceIntroDue(true);
        else requestMeetingSetup(true);
        return false;
      }
      const t0 = performance.now();
      startWindowTime.begin(t0);
      if (settingsRef.current.openNotepadOnRecord) requestNotepad(true);
      const ok = await meetingsModel.start(noteId ?? null);
      const windowMs = startWindowTime.end();
      if (!ok) return false;
      setLiveShown(true);
      const total = Math.round(performance.now() - t0);
      const { mic, engine } = meetingsModel.state.startTimes;
      invoke('log_notes_start', { total, mic, engine, window: windowMs }).catch(() => {});
      return true;
    },
    [meetingsModel, showMain],
  );
  // The tray's and the voice bar's meeting requests: "stop" ends the recording; anything else
  // opens Meetings and starts one, unless a recording, a quick note or a finish is under way.
  const meetingRequest = useCallback(
    (text: string) => {
      const st = meetingsModel.state;
      if (text === 'stop') {
        if (st.recording) void meetingsModel.stop();
        return;
      }
      if (st.recording || st.memo || st.busy) return;
      openPage('notes');
      void startMeeting();
    },
    [meetingsModel, openPage, startMeeting],
  );

  // --- ways back ----------------------------------------------------------------------------
  const hide = useCallback(
    async (way: Way): Promise<boolean> => {
      const s = settingsRef.current;
      const toggle = s.shortcuts.toggleWindow ?? '';
      const registered = toggle ? await globalShortcut.isRegistered(toggle).catch(() => false) : false;
      // Without a tray host there is no tray icon to come back by, whatever the setting says.
      const trayHost = way === 'tray' || (await invoke('tray_host').then((v) => v !== false, () => true));
      if (!mayHide(way, trayHost ? s : { ...s, hideTrayIcon: true }, registered)) {
        notices.show({ text: hideRefusedText(way, toggle), kind: 'error', durationMs: 8_000 });
        return false;
      }
      if (way === 'dock') {
        await updateSetting('showInDock', false);
        quietly(invoke('set_show_in_dock', { on: false }), 'set_show_in_dock');
      } else if (way === 'bar') {
        await updateSetting('showBarAlways', false);
        quietly(invoke('set_show_bar_always', { on: false }), 'set_show_bar_always');
      } else {
        quietly(invoke('set_tray_visible', { visible: false }), 'set_tray_visible');
        await updateSetting('hideTrayIcon', true);
      }
      return true;
    },
    [notices, updateSetting],
  );

  // --- events of the whole window -----------------------------------------------------------
  useEffect(() => {
    const stops = [
      listen('signed-out', () =>
        notices.show({
          id: 'signed-out',
          text: "You've been signed out. Sign in to keep dictating and get your meeting notes.",
          closable: true,
          action: { label: 'Sign in', run: () => askForSignIn('account') },
        }),
      ),
      listen('quit-saving', () =>
        notices.show({ id: 'quit-saving', text: 'Saving your notes before Quill quits…', kind: 'loading' }),
      ),
      listen('take-tour', () => setTourRunning(true)),
      listen<boolean>('dictation-state', (e) => {
        const on = e.payload === true;
        setDictating(on);
        if (on) setVoiceIntroDue(true);
      }),
      listen('dictation-needs-sign-in', () => {
        const press = voicePress(voiceRef.current, false);
        if (press.kind === 'why') sayVoiceWhy(press.text);
        else askForSignIn('dictation');
      }),
      listen('dictation-history-first', () => void updateSetting('historyNoticePending', true)),
      listen<string>('tray-action', (e) => {
        if (e.payload === 'settings') openSettings();
        else if (e.payload === 'settings-polish') openSettings('Dictation');
        else if (e.payload === 'feedback') feedbackAction();
        else meetingRequest(String(e.payload));
      }),
      listen<string>('tray-mic', (e) => {
        if (typeof e.payload === 'string') void updateSetting('microphone', e.payload);
      }),
      listen('tray-hidden', () => {
        const s = settingsRef.current;
        const toggle = s.shortcuts.toggleWindow ?? '';
        void (toggle ? globalShortcut.isRegistered(toggle).catch(() => false) : Promise.resolve(false)).then(
          (registered) => {
            if (mayHide('tray', { ...s, hideTrayIcon: false }, registered)) {
              void updateSetting('hideTrayIcon', true);
            } else {
              quietly(invoke('set_tray_visible', { visible: true }), 'set_tray_visible');
              void updateSetting('hideTrayIcon', false);
            }
          },
        );
      }),
      listen<string>('voice-bar-action', (e) => meetingRequest(String(e.payload))),
      listen('polish-selection-done', () => void updateSetting('polishSelectionUsed', true)),
      listen('voice-bar-idle', () => {
        const shown = polishHint(settingsRef.current, new Date());
        if (!shown) return;
        void updateSetting('polishHintShown', shown);
        const keys = displayForm(settingsRef.current.voiceShortcuts.polishSelection);
        quietly(
          emitTo('voicebar', 'voice-bar-polish-hint', `Select text, press ${keys} to polish`),
          'the polish hint',
        );
      }),
    ];
    return () => stops.forEach((s) => void s.then((f) => f()));
  }, [notices, askForSignIn, sayVoiceWhy, updateSetting, openSettings, feedbackAction, meetingRequest]);

  // --- the voice bar's configuration ----------------------------------------------------------
  const barConfig = useMemo(
    () => voiceBarConfig(settings, recordingLocalOnly),
    [settings, recordingLocalOnly],
  );
  const barConfigRef = useRef(barConfig);
  barConfigRef.current = barConfig;
  useEffect(() => {
    quietly(emitTo('voicebar', VOICE_BAR_CONFIG_EVENT, barConfig), 'voice-bar-config');
  }, [barConfig]);
  useEffect(() => {
    const stop = listen(VOICE_BAR_READY_EVENT, () =>
      quietly(emitTo('voicebar', VOICE_BAR_CONFIG_EVENT, barConfigRef.current), 'voice-bar-config'),
    );
    return () => void stop.then((f) => f());
  }, []);

  // --- capture protection -------------------------------------------------------------------
  const stealth = stealthWanted(settings.hideFromCapture, { recording, quickNote, dictating });
  const lastStealth = useRef<boolean | null>(null);
  useEffect(() => {
    if (!isLoaded || lastStealth.current === stealth) return;
    lastStealth.current = stealth;
    quietly(invoke('set_stealth', { on: stealth }), 'set_stealth');
  }, [stealth, isLoaded]);

  // --- first load: the polish hint's start, the history notice ------------------------------
  useEffect(() => {
    if (isLoaded && settings.polishHintSince === null) void updateSetting('polishHintSince', Date.now());
  }, [isLoaded, settings.polishHintSince, updateSetting]);

  useEffect(() => {
    if (!isLoaded || !settings.historyNoticePending) return;
    const show = () => {
      // Under its own id: the pending setting can read true once more before its clearing is
      // stored, and a second show then replaces the first instead of stacking under it.
      notices.show({ id: 'history-notice', text: historyNoticeText(settingsRef.current.historyDays), durationMs: 10_000 });
      void updateSetting('historyNoticePending', false);
    };
    if (document.hasFocus()) {
      show();
      return;
    }
    window.addEventListener('focus', show, { once: true });
    return () => window.removeEventListener('focus', show);
  }, [isLoaded, settings.historyNoticePending, notices, updateSetting]);

  // --- the Notepad ---------------------------------------------------------------------------
  const starting = meetings.state.starting;
  useEffect(() => {
    if (!recording && !starting) requestNotepad(false);
  }, [recording, starting]);
  const placer = useMemo(
    () =>
      new NotepadPlacer({
        window: currentWindow(),
        invoke: (cmd, args) => invoke(cmd, args),
        log: (m, e) => console.warn(m, e),
        onTop: () => startWindowTime.onTop(performance.now()),
      }),
    [],
  );
  const [splitAnswer, setSplitAnswer] = useState<boolean | null>(null);
  useEffect(() => {
    if (recording) placer.newRecording();
    else setSplitAnswer(null);
  }, [recording, placer]);
  const placedOnce = useRef(false);
  useEffect(() => {
    if (!placedOnce.current && !compactPanel) return;
    placedOnce.current = true;
    const s = settingsRef.current;
    void placer.place(compactPanel, s.openNotepadOnRecord && s.splitScreenOnJoin);
  }, [compactPanel, placer]);
  const [clickThrough, setClickThrough] = useState(false);
  const clickThroughRef = useRef(false);
  const switchClickThrough = useCallback(
    (enabled: boolean) => {
      if (clickThroughRef.current === enabled) return;
      clickThroughRef.current = enabled;
      setClickThrough(enabled);
      invoke('set_click_through', { enabled }).catch((e) =>
        notices.show({ text: `Click-through failed: ${String(e)}`, kind: 'error', durationMs: 8_000 }),
      );
    },
    [notices],
  );
  useEffect(() => {
    if (!compactPanel) switchClickThrough(false);
  }, [compactPanel, switchClickThrough]);
  useEffect(() => {
    const stops = [
      listen('click-through-off', () => switchClickThrough(false)),
      listen<boolean>('notepad-split', (e) => setSplitAnswer(e.payload === true)),
    ];
    return () => stops.forEach((s) => void s.then((f) => f()));
  }, [switchClickThrough]);

  // --- keys inside the window ---------------------------------------------------------------
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const key = windowKeyOf(e)?.id;
      if (key === 'sidebar') {
        e.preventDefault();
        void updateSetting('sidebarCollapsed', !settingsRef.current.sidebarCollapsed);
      } else if (key === 'search') {
        e.preventDefault();
        setSearchOpen(true);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [updateSetting]);

  // --- app shortcuts ------------------------------------------------------------------------
  const queue = useMemo(
    () =>
      new ShortcutQueue({
        register: (key, onPress) =>
          globalShortcut.register(key, (state) => {
            if (state === 'Pressed') onPress();
          }),
        unregister: (key) => globalShortcut.unregister(key),
      }),
    [],
  );

  const runAction = useCallback(
    async (action: string) => {
      const main = currentWindow();
      switch (action) {
        case 'toggleWindow':
          if (await main.isVisible().catch(() => false)) {
            await main.hide();
          } else {
            await main.show();
            await main.setFocus();
          }
          return;
        case 'quickTodo':
          quietly(invoke('show_quick_todo'), 'show_quick_todo');
          return;
        case 'quickNote': {
          // A running quick note ends; a new one needs voice and a signed-in user. While a
          // dictation runs the core takes the note's sound from it.
          if (meetingsModel.state.memo) {
            await meetingsModel.toggleQuickNote(dictatingRef.current);
            return;
          }
          const press = voicePress(voiceRef.current, signedInRef.current);
          if (press.kind === 'why') {
            sayVoiceWhy(press.text);
          } else if (press.kind === 'signIn') {
            await showMain();
            askForSignIn('quickNote');
          } else {
            await meetingsModel.toggleQuickNote(dictatingRef.current);
          }
          return;
        }
        case 'recordNotes':
          meetingRequest(meetingsModel.state.recording ? 'stop' : 'start');
          return;
        case 'moveUp':
        case 'moveDown':
        case 'moveLeft':
        case 'moveRight': {
          const [at, size, monitor, scale] = await Promise.all([
            main.outerPosition(),
            main.outerSize(),
            main.currentMonitor(),
            main.scaleFactor(),
          ]);
          if (!monitor) return;
          const to = movedWithin(at, size, monitor.workArea, action, scale);
          await main.setPosition(to.x, to.y);
          return;
        }
        case 'toggleClickThrough':
          switchClickThrough(!clickThroughRef.current);
          return;
        default:
      }
    },
    [askForSignIn, sayVoiceWhy, showMain, meetingRequest, meetingsModel, switchClickThrough],
  );
  // The registered shortcuts call the latest actions: a set registered while a meeting was
  // stopping would otherwise keep acting on the state of that moment after it ended.
  const runActionRef = useRef(runAction);
  runActionRef.current = runAction;

  const shortcutSet = useMemo(
    () =>
      isLoaded
        ? activeShortcuts(settings.shortcuts, { recording, compactPanel, enabled: shortcutsEnabled })
        : null,
    [isLoaded, settings.shortcuts, recording, compactPanel, shortcutsEnabled],
  );
  const shortcutKey = JSON.stringify(shortcutSet);
  useEffect(() => {
    if (!shortcutSet) return;
    void queue
      .replace(shortcutSet, (action) => void runActionRef.current(action).catch((e) => console.warn(action, e)))
      .then((refused) => {
        for (const r of refused) {
          console.error(`Failed to register shortcut ${r.key} for ${r.action}:`, r.error);
          quietly(invoke('log_shortcut_refused', { action: r.action, key: r.key, error: r.error }), 'log_shortcut_refused');
        }
        const text = refusedKeysNotice(refused.map((r) => r.key));
        if (text)
          notices.show({
            id: 'app-keys-refused',
            text,
            kind: 'error',
            closable: true,
            action: { label: 'Open Settings', run: () => openSettings('Shortcuts') },
          });
        else notices.dismiss('app-keys-refused');
      });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [shortcutKey, queue]);

  // Unmounting takes the app shortcuts with it.
  useEffect(() => () => void queue.replace([], () => {}), [queue]);

  // --- cloud --------------------------------------------------------------------------------
  const requestCloud = useCallback(
    (on: boolean) => {
      if (on && !settingsRef.current.cloudSheetSeen) {
        setCloudSheetOpen(true); // the Cloud sheet asks first
        return;
      }
      setCloudEnabled(on).catch((e) => notices.show({ text: sentence(e), kind: 'error', durationMs: 8_000 }));
    },
    [setCloudEnabled, notices],
  );

  const frame: Frame = {
    settings,
    updateSetting,
    isLoaded,
    auth,
    page,
    openPage,
    openProject,
    setOpenProject,
    openSettings,
    settingsDialog,
    closeSettings: () => setSettingsDialog((d) => ({ ...d, open: false })),
    searchOpen,
    setSearchOpen,
    tourRunning,
    setTourRunning,
    feedbackOpen,
    setFeedbackOpen,
    feedbackAction,
    signInReason,
    askForSignIn,
    signOut,
    requestCloud,
    hide,
    dictating,
    voiceIntroDue,
    markVoiceIntroDue: () => setVoiceIntroDue(true),
    meetingSetupRequested,
    requestMeetingSetup,
    setShortcutsEnabled,
    startMeeting,
    liveShown,
    setLiveShown,
    openNote,
    openNoteAt,
    jump,
    consumeJump: () => setJump(null),
    openTodos,
    todoFilter,
    seed,
    openSeeded,
    notepadActive: compactPanel,
    requestNotepad,
    splitAnswer,
  };

  return (
    <FrameContext.Provider value={frame}>
      <ProjectListContext.Provider value={projectList}>
      <MeetingsContext.Provider value={meetings}>
      {/* The overlays of later views open from this state; it is shown on the element for them. */}
      <div
        className="flex h-full bg-zinc-50 text-zinc-900"
        data-testid="home"
        data-search-open={searchOpen}
        data-settings={settingsDialog.open ? settingsDialog.tab : ''}
        data-sign-in={signInReason ?? ''}
        data-tour-running={tourRunning}
        data-feedback-open={feedbackOpen}
        data-voice-intro={voiceIntroDue}
        data-meeting-setup={meetingSetupRequested}
        data-notepad={compactPanel}
        data-quick-note={quickNote}
        data-click-through={clickThrough}
        style={compactPanel ? { background: `rgba(250,250,250,${settings.opacity})` } : undefined}
      >
        <CallBannerOffer />
        {isLoaded && !compactPanel && (
          <TodoStateContext.Provider value={todoState}>
            <Sidebar />
          </TodoStateContext.Provider>
        )}
        <main className="flex min-w-0 flex-1 flex-col overflow-auto">
          {recording && !compactPanel && !(page === 'notes' && liveShown) && (
            <RecordingBanner
              onBack={() => {
                setOpenProject(null);
                setPage('notes');
                setLiveShown(true);
              }}
            />
          )}
          <TodoStateContext.Provider value={todoState}>
            <Guides setCloud={setCloudEnabled}>
              {compactPanel ? <NotepadView /> : <Pages />}
            </Guides>
          </TodoStateContext.Provider>
          <TodoStateContext.Provider value={todoState}>
            {settingsDialog.open && <SettingsDialog />}
          </TodoStateContext.Provider>
          {searchOpen && !compactPanel && <SearchBox />}
          {feedbackOpen && <FeedbackSheet />}
          <CloudSheet />
        </main>
      </div>
      </MeetingsContext.Provider>
      </ProjectListContext.Provider>
    </FrameContext.Provider>
  );
}
