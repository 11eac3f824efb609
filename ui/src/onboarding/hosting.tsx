// The first-run pieces the settings pages and the Dictation page show: the permission panel,
// the microphone picker, the voice status line and the polish try-out dialog.
import { useEffect, useState } from 'react';

import { useFrame } from '../app/frame';
import { later } from '../app/later';
import { useVoiceState } from '../common/voiceState';
import { useMeetings } from '../meetings/useMeetings';
import { registerHosted } from '../settings-dialog/hosted';
import { PermissionPanel, usePermissions } from '../updates/PermissionPanel';
import { MicPicker } from './MicPicker';
import { PolishDialog } from './PolishTryOut';

// Drawn only by pages that load later themselves: the first-run wizard's piece comes with it.
const VoiceStatusLine = later(() => import('./FirstRun').then((m) => m.VoiceStatusLine), 'VoiceStatusLine');

function SettingsPermissionPanel({ recording }: { recording: boolean }) {
  const frame = useFrame();
  const permissions = usePermissions(frame.settings.microphone, true);
  return <PermissionPanel permissions={permissions} recording={recording} />;
}

function SettingsMicPicker({ value, onChange }: { value: string; onChange: (name: string) => void }) {
  return <MicPicker chosen={value} onChange={onChange} />;
}

function VoiceStatus() {
  const voice = useVoiceState();
  return <VoiceStatusLine voice={voice} />;
}

let openPolish: ((surface: string) => void) | null = null;

function PolishTryOutDialog({ surface, onClose }: { surface: string; onClose(): void }) {
  const frame = useFrame();
  const { state } = useMeetings();
  const permissions = usePermissions(frame.settings.microphone, false);
  const { run } = permissions;
  const [worked, setWorked] = useState(false);
  // The try-out needs to know whether Accessibility is granted.
  useEffect(() => void run(), [run]);
  return (
    <PolishDialog
      surface={surface}
      signedIn={frame.auth.authenticated}
      settings={frame.settings}
      updateSetting={frame.updateSetting}
      permissions={permissions}
      recording={state.recording}
      askForSignIn={frame.askForSignIn}
      worked={worked}
      onWorked={() => setWorked(true)}
      onClose={onClose}
    />
  );
}

// Mounted once in the main window; shows the polish try-out when a page asks for it.
export function PolishDialogHost() {
  const [surface, setSurface] = useState<string | null>(null);
  useEffect(() => {
    openPolish = setSurface;
    return () => {
      openPolish = null;
    };
  }, []);
  if (surface === null) return null;
  return <PolishTryOutDialog surface={surface} onClose={() => setSurface(null)} />;
}

registerHosted({
  permissionPanel: SettingsPermissionPanel,
  micPicker: SettingsMicPicker,
  voiceStatus: VoiceStatus,
  openPolishTryout: (surface) => openPolish?.(surface),
});
