// The sidebar's pieces of the guides: the setup checklist, "Take the tour" and the offer of a
// downloaded update.
import { useEffect, useState } from 'react';

import { useFrame } from '../app/frame';
import { useMeetings } from '../meetings/useMeetings';
import { useUpdates } from '../updates/Updates';
import { Checklist } from './Checklist';
import { wizardDue } from './Guides';

// The checklist only fits a window at least this tall.
const CHECKLIST_MIN_HEIGHT = 720;

function useWindowHeight(): number {
  const [height, setHeight] = useState(() => window.innerHeight);
  useEffect(() => {
    const onResize = () => setHeight(window.innerHeight);
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  return height;
}

export function SidebarGuides({ className }: { className: string }) {
  const frame = useFrame();
  const { state } = useMeetings();
  const height = useWindowHeight();
  const busy = state.recording || state.memo || frame.dictating;
  const inWizard = wizardDue(frame, state.recording);
  const ready = frame.settings.voiceOnboardingCompleted && !inWizard && !frame.tourRunning;
  return (
    <>
      {height >= CHECKLIST_MIN_HEIGHT && <Checklist ready={ready} noteCount={state.hasMeetings || state.notes.length > 0 ? 1 : 0} />}
      {!busy && !inWizard && (
        <button type="button" className={className} onClick={() => frame.setTourRunning(true)}>
          Take the tour
        </button>
      )}
    </>
  );
}

export function UpdateButton({ className, collapsed }: { className: string; collapsed: boolean }) {
  const updates = useUpdates();
  if (!updates.update) return null;
  const label = `Update to ${updates.update.version}`;
  return (
    <button type="button" className={className} title={collapsed ? label : undefined} onClick={updates.install}>
      {collapsed ? '↑' : label}
    </button>
  );
}
