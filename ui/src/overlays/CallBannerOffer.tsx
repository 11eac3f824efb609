// The main window's side of the call banner: follows call detection, decides when the banner
// shows, dismisses it after 10 s, and carries out the button the user pressed. Renders only a
// hidden element that states the call it follows and whether it offers the banner, so that a
// check from outside (the browser tests) can tell a call held back from one not handled yet.
import { useEffect, useRef, useState } from 'react';

import { useFrame } from '../app/frame';
import { useFlag } from '../app/flags';
import { displayForm } from '../common/combo';
import { useVoiceState, voicePress } from '../common/voiceState';
import { useAnswers } from '../meetings/AnswersPanel';
import { startDecision } from '../meetings/start';
import { useMeetings } from '../meetings/useMeetings';
import { currentWindow, invoke, listen } from '../shell';
import { dayKey } from '../todos/rules';
import { BANNER_DISMISS_MS, bannerAction, bannerShown, detectedApp, mutedWith } from './callBannerModel';

// Failures of the banner's commands are only logged.
function quietly(p: Promise<unknown>, what: string) {
  p.catch((e) => console.warn(`${what} failed:`, e));
}

export function CallBannerOffer() {
  const frame = useFrame();
  const { model, state } = useMeetings();
  const answers = useAnswers();
  const voice = useVoiceState();
  const answersFlag = useFlag('answers');
  const s = frame.settings;
  const [call, setCall] = useState<{ app: string | null; dismissed: boolean }>({ app: null, dismissed: false });

  useEffect(() => {
    if (!frame.isLoaded || !s.autoDetectCalls) return;
    const stops = [
      listen('notes-call-detected', (e) => setCall({ app: detectedApp(e.payload), dismissed: false })),
      listen('notes-call-ended', () => setCall({ app: null, dismissed: false })),
    ];
    return () => stops.forEach((stop) => void stop.then((f) => f()));
  }, [frame.isLoaded, s.autoDetectCalls]);

  const show =
    frame.isLoaded &&
    bannerShown({
      autoDetectCalls: s.autoDetectCalls,
      meetingApp: call.app,
      dismissed: call.dismissed,
      mutedApps: s.callBannerMutedApps,
      snoozedOn: s.callBannerSnoozedOn,
      today: dayKey(new Date()),
      dictating: frame.dictating,
      recording: state.recording,
      quickNote: state.memo,
      busy: state.busy,
    });
  const keys = displayForm(s.shortcuts.recordNotes ?? '');

  const shown = useRef(false);
  useEffect(() => {
    if (!show) {
      if (shown.current) quietly(invoke('hide_call_banner'), 'hide_call_banner');
      shown.current = false;
      return;
    }
    shown.current = true;
    quietly(invoke('show_call_banner', { meetingApp: call.app, keys, answers: answersFlag }), 'show_call_banner');
    // Left alone, the banner counts as dismissed for this call.
    const t = setTimeout(() => setCall((c) => ({ ...c, dismissed: true })), BANNER_DISMISS_MS);
    return () => clearTimeout(t);
  }, [show, call.app, keys, answersFlag]);

  useEffect(() => () => quietly(invoke('hide_call_banner'), 'hide_call_banner'), []);

  // The latest of what the action listener reads, so it is put in place once.
  const latest = useRef({ frame, model, answers, voice, app: call.app });
  latest.current = { frame, model, answers, voice, app: call.app };

  useEffect(() => {
    const start = async (withAnswers: boolean) => {
      const { frame: f, model: m, answers: a, voice: v } = latest.current;
      f.openPage('notes');
      // Voice that can't come is no sign-in's to fix: the Meetings page, shown, says why.
      const voiceWhy = voicePress(v, f.auth.authenticated).kind === 'why';
      const decision = voiceWhy ? 'why' : startDecision(f.auth.authenticated, f.settings);
      if (decision !== 'start') {
        // What has to come first shows in the main window.
        const w = currentWindow();
        void w.show().catch(() => {});
        void w.setFocus().catch(() => {});
        if (decision === 'sign-in') f.askForSignIn('meeting');
        else if (decision === 'voice-setup') f.markVoiceIntroDue();
        else if (decision === 'meeting-setup') f.requestMeetingSetup(true);
        return;
      }
      const ok = withAnswers ? await a.startWithAnswers() : await m.start();
      if (ok) latest.current.frame.setLiveShown(true);
    };
    const stop = listen('call-banner-action', (e) => {
      const action = bannerAction(e.payload);
      if (!action) return;
      setCall((c) => ({ ...c, dismissed: true }));
      const { frame: f, app } = latest.current;
      switch (action) {
        case 'take-notes':
          void start(false);
          break;
        case 'take-notes-answers':
          void start(true);
          break;
        case 'not-today':
          void f.updateSetting('callBannerSnoozedOn', dayKey(new Date()));
          break;
        case 'mute': {
          const muted = mutedWith(f.settings.callBannerMutedApps, app);
          if (muted) void f.updateSetting('callBannerMutedApps', muted);
          break;
        }
        default:
      }
    });
    return () => void stop.then((f) => f());
  }, []);

  return (
    <span
      hidden
      data-testid="call-banner-offer"
      data-follows={frame.isLoaded && s.autoDetectCalls}
      data-call={call.app ?? ''}
      data-offered={show}
    />
  );
}
