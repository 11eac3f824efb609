import { useFrame } from '../app/frame';
import { PageFrame } from '../common/PageFrame';
import { currentWindow, invoke } from '../shell';
import { LiveView } from './LiveView';
import { NoteView } from './NoteView';
import { startDecision } from './start';
import { useMeetings } from './useMeetings';

export function MeetingsPage() {
  const frame = useFrame();
  const { model, state } = useMeetings();
  if (state.recording && frame.liveShown) return <LiveView localOnly={!frame.settings.cloudEnabled} />;
  if (state.open) return <NoteView />;
  const startMeeting = async () => {
    if (state.recording || state.busy || state.memo) return;
    const decision = startDecision(frame.auth.authenticated, frame.settings);
    if (decision !== 'start') {
      // What has to come first shows in the main window.
      const w = currentWindow();
      void w.show().catch(() => {});
      void w.setFocus().catch(() => {});
      if (decision === 'sign-in') frame.askForSignIn('meeting');
      else if (decision === 'voice-setup') frame.markVoiceIntroDue();
      else frame.requestMeetingSetup(true);
      return;
    }
    const t0 = performance.now();
    const ok = await model.start();
    if (!ok) return;
    frame.setLiveShown(true);
    const total = Math.round(performance.now() - t0);
    const { mic, engine } = model.state.startTimes;
    invoke('log_notes_start', { total, mic, engine, window: 0 }).catch(() => {});
  };
  return (
    <PageFrame id="notes" title="Meetings">
      <div>
        <button
          data-tour="start-meeting"
          className="rounded-md bg-zinc-900 px-3 py-1.5 text-sm text-white disabled:opacity-50"
          disabled={state.busy || state.memo}
          onClick={() => (state.recording ? frame.setLiveShown(true) : void startMeeting())}
        >
          {state.recording ? 'Back to recording' : 'Start meeting'}
        </button>
      </div>
    </PageFrame>
  );
}
