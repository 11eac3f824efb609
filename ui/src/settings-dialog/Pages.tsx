// The General, System and Meetings pages of the settings.
import { useEffect, useMemo, useState } from 'react';

import { useFrame } from '../app/frame';
import { displayForm } from '../common/combo';
import { NewestRead } from '../common/newestRead';
import { useNotices } from '../common/notices';
import { everyWhileShown } from '../common/shown';
import { platform } from '../common/platform';
import { useMeetings } from '../meetings/useMeetings';
import { app, invoke } from '../shell';
import { CloudCard, CloudSwitch } from './AccountPrivacy';
import { BUTTON, RangeRow, Section, SelectRow, ToggleRow, errorText } from './controls';
import { useHosted } from './hosted';
import { type CaptureHiding, type Mic, builtInRowShown, readCaptureHiding, readMics, waysBackTexts } from './rules';
import { usePush } from './usePush';

function Audio() {
  const frame = useFrame();
  const push = usePush();
  const hosted = useHosted();
  const s = frame.settings;
  const [mics, setMics] = useState<Mic[]>([]);
  useEffect(() => {
    let live = true;
    const poll = () =>
      invoke('list_mics').then(
        (m) => live && setMics(readMics(m)),
        () => {},
      );
    void poll();
    const stop = everyWhileShown(() => void poll(), 2_000);
    return () => {
      live = false;
      stop();
    };
  }, []);
  const MicPicker = hosted.micPicker;
  return (
    <Section title="Audio">
      {MicPicker && <MicPicker value={s.microphone} onChange={(name) => void frame.updateSetting('microphone', name)} />}
      <ToggleRow
        label="Use headset mic"
        description={`${platform.headsetMic} adds about a second before dictation starts and lowers its sound quality while recording. Off, Quill uses the built-in mic, which starts instantly.`}
        on={s.headsetMic}
        onChange={(on) => void push('set_headset_mic', { on }, { headsetMic: on })}
      />
      {builtInRowShown(s.headsetMic, mics) && (
        <ToggleRow
          label="Dictate with the built-in mic"
          description="Dictation starts instantly on the built-in mic instead of about a second later on the headset's. Recording notes still uses the headset mic."
          on={s.dictationBuiltInMic}
          onChange={(on) => void push('set_dictation_builtin_mic', { on }, { dictationBuiltInMic: on })}
        />
      )}
    </Section>
  );
}

// "Don't show Quill in screen capture", offered only where the core can keep windows out of
// captures; elsewhere it shows off and unavailable, with the core's reason. The stored setting
// stays as it is.
function CaptureSwitch() {
  const frame = useFrame();
  const [hiding, setHiding] = useState<CaptureHiding | null>(null);
  useEffect(() => {
    let live = true;
    invoke('stealth_status').then(
      (v) => live && setHiding(readCaptureHiding(v)),
      (e) => console.warn('stealth_status failed:', e),
    );
    return () => {
      live = false;
    };
  }, []);
  const available = hiding?.available === true;
  return (
    <ToggleRow
      label="Don't show Quill in screen capture"
      description={
        hiding && !available ? (
          <span data-testid="capture-unavailable">{hiding.reason}</span>
        ) : (
          "Meetings, quick voice notes, dictation and the Quill bar won't appear in screenshots or screen shares. Always ask for consent before transcribing."
        )
      }
      on={available && frame.settings.hideFromCapture}
      disabled={!available}
      onChange={(on) => void frame.updateSetting('hideFromCapture', on)}
    />
  );
}

export function GeneralPage() {
  const frame = useFrame();
  const notices = useNotices();
  const push = usePush();
  const hosted = useHosted();
  const meetings = useMeetings();
  const s = frame.settings;
  const recording = meetings.state.recording || meetings.state.busy;
  const Permissions = hosted.permissionPanel;
  const theme = (a: 'system' | 'light' | 'dark') => {
    void frame.updateSetting('appearance', a);
    app.setTheme(a === 'system' ? null : a).catch((e) => console.warn('set theme failed:', e));
  };
  return (
    <div data-testid="settings-general">
      <Section title="Cloud">
        <CloudCard />
      </Section>
      <Section title="Polish selected text">
        <ToggleRow
          label="Polish selected text"
          description={`${displayForm(s.voiceShortcuts.polishSelection)} fixes grammar, spelling and punctuation in the text you've selected in any app, keeping its tone. The selected text is sent to Quill's Polish model when you use this; not stored.`}
          on={s.cloudPolishSelection}
          disabled={!s.cloudEnabled}
          onChange={(on) =>
            void push('set_polish_settings', { cloud: s.cloudPolish, auto: s.autoPolish, selection: on }, { cloudPolishSelection: on })
          }
        />
      </Section>
      {Permissions && (
        <Section title="Permissions">
          <Permissions recording={recording} />
        </Section>
      )}
      <Section title="Display">
        <div role="radiogroup" aria-label="Appearance" className="flex items-center gap-4 text-sm">
          <span className="font-medium">Appearance</span>
          {(['system', 'light', 'dark'] as const).map((a) => (
            <label key={a} className="flex items-center gap-1">
              <input type="radio" name="appearance" checked={s.appearance === a} onChange={() => theme(a)} />
              {a === 'system' ? 'System' : a === 'light' ? 'Light' : 'Dark'}
            </label>
          ))}
        </div>
        <RangeRow
          label="Font size"
          min={10}
          max={20}
          step={1}
          value={s.fontSize}
          shown={`${s.fontSize}px`}
          onChange={(v) => void frame.updateSetting('fontSize', v)}
        />
        <RangeRow
          label="Opacity"
          min={0.1}
          max={1}
          step={0.05}
          value={s.opacity}
          shown={`${Math.round(s.opacity * 100)}%`}
          onChange={(v) => void frame.updateSetting('opacity', v)}
        />
      </Section>
      <Audio />
      <Section title="While Quill is recording">
        <CaptureSwitch />
      </Section>
      <Section title="Behavior">
        <ToggleRow
          label="Auto-detect calls"
          description="Detects Zoom, Teams, Slack and prompts to take notes."
          on={s.autoDetectCalls}
          onChange={(on) => void frame.updateSetting('autoDetectCalls', on)}
        />
        <div className="flex gap-2">
          <button
            type="button"
            className={BUTTON}
            onClick={() => {
              frame.closeSettings();
              frame.setTourRunning(true);
            }}
          >
            Take the tour
          </button>
          <button
            type="button"
            className={BUTTON}
            title="Saves the last 30 minutes of the app's log to Downloads, for you to send to support."
            onClick={() =>
              invoke<string>('export_logs').then(
                (path) => notices.show({ text: `Saved to ${path}`, durationMs: 8_000 }),
                (e) => notices.show({ text: `Could not export the logs: ${errorText(e)}`, kind: 'error', durationMs: 8_000 }),
              )
            }
          >
            Export logs
          </button>
        </div>
      </Section>
    </div>
  );
}

type LoginState = 'on' | 'off' | 'needsApproval';
const readLogin = (v: unknown): LoginState | null => (v === 'on' || v === 'off' || v === 'needsApproval' ? v : null);

export function SystemPage() {
  const frame = useFrame();
  const notices = useNotices();
  const s = frame.settings;
  const [login, setLogin] = useState<LoginState>(s.launchAtLogin ? 'on' : 'off');
  // The tab's first read and a switch can be out together: an older answer arriving last must
  // not undo the switch.
  const loginReads = useMemo(() => new NewestRead(), []);
  useEffect(() => {
    loginReads
      .run(invoke('launch_at_login'), (v) => {
        const state = readLogin(v);
        if (state) setLogin(state);
      })
      .catch(() => {});
  }, [loginReads]);
  const switchLogin = async () => {
    try {
      const wanted: LoginState = login === 'off' ? 'on' : 'off';
      let state: LoginState | null = null;
      await loginReads.run(invoke('set_launch_at_login', { on: wanted === 'on' }), (v) => {
        state = readLogin(v) ?? wanted;
        setLogin(state);
      });
      if (state !== null) await frame.updateSetting('launchAtLogin', state !== 'off');
    } catch (e) {
      notices.show({ text: `Couldn't change Launch at login: ${errorText(e)}`, kind: 'error', durationMs: 8_000 });
    }
  };
  // Showing a way back is saved first, with the core told after; hiding one goes through the
  // frame's guard, which refuses to leave no way back.
  const show = (key: 'showBarAlways' | 'showInDock' | 'hideTrayIcon', command: string, args: Record<string, unknown>) => {
    void frame.updateSetting(key, key !== 'hideTrayIcon');
    invoke(command, args).catch((e) => console.warn(`${command} failed:`, e));
  };
  // Whether the desktop has a tray host: until the core says, the tray isn't mentioned.
  const [trayHost, setTrayHost] = useState(false);
  useEffect(() => {
    let live = true;
    invoke('tray_host').then(
      (v) => live && setTrayHost(v === true),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  const waysBack = waysBackTexts(trayHost);
  const push = usePush();
  return (
    <div data-testid="settings-system">
      <Section title="App settings">
        <ToggleRow
          label="Launch at login"
          description={login === 'needsApproval' ? `Allow Quill in ${platform.loginItems}.` : 'Opens Quill when you log in.'}
          on={login !== 'off'}
          onChange={() => void switchLogin()}
        >
          {login === 'needsApproval' && (
            <button
              type="button"
              className={`${BUTTON} self-start`}
              onClick={() =>
                invoke('open_login_items').catch(() => notices.show({ text: "Couldn't open it", kind: 'error', durationMs: 8_000 }))
              }
            >
              Open
            </button>
          )}
        </ToggleRow>
        <ToggleRow
          label="Show the Quill bar at all times"
          description="A small bar at the bottom of the screen: hover it to dictate or start a meeting. Off, it shows only while dictating or recording."
          on={s.showBarAlways}
          onChange={(on) => (on ? show('showBarAlways', 'set_show_bar_always', { on: true }) : void frame.hide('bar'))}
        />
        <ToggleRow
          label="Show app in the taskbar"
          description={waysBack.taskbar}
          on={s.showInDock}
          onChange={(on) => (on ? show('showInDock', 'set_show_in_dock', { on: true }) : void frame.hide('dock'))}
        />
        {waysBack.hideTray !== null && (
          <ToggleRow
            label="Hide tray icon"
            description={waysBack.hideTray}
            on={s.hideTrayIcon}
            onChange={(on) => (on ? void frame.hide('tray') : show('hideTrayIcon', 'set_tray_visible', { visible: true }))}
          />
        )}
      </Section>
      <Section title="Sound">
        <ToggleRow
          label="Sounds"
          description="A short sound when dictation starts and stops."
          on={s.dictationSounds}
          onChange={(on) =>
            void push('set_dictation_cues', { sounds: on, mute: s.muteMediaWhileDictating }, { dictationSounds: on })
          }
        />
        <ToggleRow
          label="Mute media while dictating"
          description="Silences music and videos while you dictate, then turns them back on. Not during a call or a Notes recording."
          on={s.muteMediaWhileDictating}
          onChange={(on) => void push('set_dictation_cues', { sounds: s.dictationSounds, mute: on }, { muteMediaWhileDictating: on })}
        />
      </Section>
    </div>
  );
}

export function MeetingsSettings() {
  const frame = useFrame();
  const push = usePush();
  const hosted = useHosted();
  const s = frame.settings;
  const VoiceStatus = hosted.voiceStatus;
  return (
    <div data-testid="settings-meetings">
      {VoiceStatus && <VoiceStatus />}
      <Section title="Cloud">
        <CloudSwitch />
        <p className="text-sm text-zinc-600">
          {s.cloudEnabled
            ? "Quill sends the transcript text, never audio, to write your summary, decisions and to-dos. It's processed, not stored; your notes stay on this computer."
            : 'Cloud is disabled: none of your meetings leaves this computer, and new meetings get the transcript only, with no summary, to-dos or Ask.'}
        </p>
      </Section>
      <Section title="Recording">
        <ToggleRow
          label="Keep audio for 7 days"
          description="Keeps each recording's audio on this computer, then deletes it after 7 days. That includes a session with no transcript, such as a prepared meeting stopped before anyone spoke."
          on={s.keepAudio}
          onChange={(on) => void push('set_keep_audio', { keep: on }, { keepAudio: on })}
        />
        <ToggleRow
          label={'Add "Notes by Quill" to copied and emailed notes'}
          description={`Notes you copy or email from Share end with the quiet line "Notes by Quill" and larkwell.app.`}
          on={s.shareFooter}
          onChange={(on) => void frame.updateSetting('shareFooter', on)}
        />
        <ToggleRow
          label="Stop notes when a call ends"
          description="When the call you're taking notes on ends, recording stops after a 15 second countdown you can undo."
          on={s.stopNotesOnCallEnd}
          onChange={(on) => void frame.updateSetting('stopNotesOnCallEnd', on)}
        />
        <SelectRow
          label="Maximum recording length"
          value={s.maxRecordingMinutes}
          options={[
            { value: 60, label: '1 hour' },
            { value: 120, label: '2 hours' },
          ]}
          onChange={(v) => void frame.updateSetting('maxRecordingMinutes', Number(v))}
        />
      </Section>
      <Section title="Side panel">
        <ToggleRow
          label="Open the side panel when recording starts"
          description="Opens your notes beside your meeting when you start recording."
          on={s.openNotepadOnRecord}
          onChange={(on) => void frame.updateSetting('openNotepadOnRecord', on)}
        />
        <ToggleRow
          label="Split the screen when joining"
          description="Puts your meeting on the left and the side panel on the right, side by side."
          on={s.openNotepadOnRecord && s.splitScreenOnJoin}
          disabled={!s.openNotepadOnRecord}
          onChange={(on) => void frame.updateSetting('splitScreenOnJoin', on)}
        />
      </Section>
    </div>
  );
}
