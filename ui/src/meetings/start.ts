// Whether a request to start a meeting can start it now, or what must come first: signing in,
// the voice set-up of the first run, or the first meeting's set-up.
export type StartDecision = 'sign-in' | 'voice-setup' | 'meeting-setup' | 'start';

export function startDecision(
  signedIn: boolean,
  settings: { voiceOnboardingCompleted: boolean; meetingSetupDone: boolean },
): StartDecision {
  if (!signedIn) return 'sign-in';
  if (!settings.voiceOnboardingCompleted) return 'voice-setup';
  if (!settings.meetingSetupDone) return 'meeting-setup';
  return 'start';
}
