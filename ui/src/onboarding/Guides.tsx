// What the content area shows before the pages: the first meeting's set-up when asked for,
// What's new once, the first-run wizard while it is due (hidden, not closed, while its tour
// runs), and the tour over everything.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { ReactNode } from 'react';

import { useFrame } from '../app/frame';
import { FirstRun, Tour, WhatsNew } from '../app/later';
import { useMeetings } from '../meetings/useMeetings';
import { app } from '../shell';
import { PolishDialogHost } from './hosting';
import { tourPage } from './tour';
import { whatsNewDue } from './whatsNew';

// The tour's after-action, set by the wizard's last step.
let afterTour: (() => void) | null = null;

export function wizardDue(frame: ReturnType<typeof useFrame>, recording: boolean): boolean {
  const s = frame.settings;
  return (
    frame.isLoaded && !recording && !s.voiceOnboardingCompleted && (!s.onboardingCompleted || frame.voiceIntroDue)
  );
}

export function Guides({ children, setCloud }: { children: ReactNode; setCloud(on: boolean): Promise<void> }) {
  const frame = useFrame();
  const meetings = useMeetings();
  const { settings, updateSetting } = frame;
  const recording = meetings.state.recording;
  const busy = recording || meetings.state.memo || frame.dictating;
  const due = wizardDue(frame, recording);
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    app.version().then(
      (v) => setVersion(typeof v === 'string' ? v : null),
      () => setVersion(null),
    );
  }, []);

  // --- the tour -------------------------------------------------------------------------------
  const tourRunning = frame.tourRunning;
  const fromWizard = useRef(false);
  const before = useRef<{ collapsed: boolean; focus: Element | null } | null>(null);
  const [touring, setTouring] = useState(false);
  const frameRef = useRef(frame);
  frameRef.current = frame;

  const endTour = useCallback((completed: boolean) => {
    const f = frameRef.current;
    const was = before.current;
    before.current = null;
    setTouring(false);
    f.setTourRunning(false);
    if (!was) return;
    f.openPage('notes');
    if (was.collapsed) void f.updateSetting('sidebarCollapsed', true);
    const after = afterTour;
    afterTour = null;
    fromWizard.current = false;
    if (completed && after) after();
    if (was.focus instanceof HTMLElement) was.focus.focus();
  }, []);

  useEffect(() => {
    if (!tourRunning || before.current) return;
    // Nothing may be under way; the tour then takes the window over.
    if (busy) {
      afterTour = null;
      frame.setTourRunning(false);
      return;
    }
    fromWizard.current = afterTour !== null;
    before.current = { collapsed: settings.sidebarCollapsed, focus: document.activeElement };
    setTouring(true);
    frame.closeSettings();
    frame.requestMeetingSetup(false);
    if (settings.sidebarCollapsed) void updateSetting('sidebarCollapsed', false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tourRunning]);

  // A recording, quick note or dictation starting ends it; so does the wizard falling due when
  // the tour wasn't started from it.
  useEffect(() => {
    if (tourRunning && touring && (busy || (due && !fromWizard.current))) endTour(false);
  }, [tourRunning, touring, busy, due, endTour]);

  const startTour = useCallback((after: () => void) => {
    afterTour = after;
    frameRef.current.setTourRunning(true);
  }, []);

  const showPage = useCallback((index: number) => {
    const f = frameRef.current;
    const page = tourPage(index);
    if (page !== f.page || f.openProject !== null) f.openPage(page);
  }, []);

  const tour = tourRunning && touring && (
    <Tour
      showPage={showPage}
      keys={{ dictate: settings.voiceShortcuts.dictate ?? '', polishSelection: settings.voiceShortcuts.polishSelection ?? '' }}
      onEnd={() => endTour(true)}
    />
  );

  // --- the content area -----------------------------------------------------------------------
  const signedIn = frame.auth.authenticated;
  const wizardProps = {
    signedIn,
    settings,
    updateSetting,
    recording,
    askForSignIn: frame.askForSignIn,
    setCloud,
    startTour,
  };

  if (frame.meetingSetupRequested && !recording && !tourRunning)
    return (
      <FirstRun
        key="first-meeting"
        {...wizardProps}
        mode="first-meeting"
        onDone={() => {
          frame.requestMeetingSetup(false);
          frame.openPage('notes');
          void meetings.model.start().then((ok) => ok && frame.setLiveShown(true));
        }}
      />
    );

  if (
    whatsNewDue({
      loaded: frame.isLoaded,
      busy,
      wizardDue: due,
      tourRunning,
      version,
      onboardingCompleted: settings.onboardingCompleted,
      lastSeenVersion: settings.lastSeenVersion,
    })
  )
    return <WhatsNew onSeen={() => version && void updateSetting('lastSeenVersion', version)} />;

  if (due)
    return (
      <>
        <div style={{ display: tourRunning ? 'none' : 'contents' }}>
          <FirstRun key="first-run" {...wizardProps} mode="first-run" onDone={() => {}} />
        </div>
        {tourRunning && children}
        {tour}
      </>
    );

  return (
    <>
      {children}
      {tour}
      <PolishDialogHost />
    </>
  );
}
