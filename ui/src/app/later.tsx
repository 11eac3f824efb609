// The main window's views that its first screen doesn't draw: each is its own piece, fetched the
// first time it is shown, so the window starts with only what it paints first and keeps no code
// for pages never opened. A dialog or sheet waits for its piece (a frame or two from the packed
// table) before it appears; the pages switch without a gap (see Pages).
import { type ComponentType, Suspense, lazy } from 'react';

import type { useNotices } from '../common/notices';
import { useCloudSheetOpen } from '../settings-dialog/cloudSheet';

// A view whose piece loads when it is first drawn; until then it draws nothing. It carries its
// own boundary, so the view around it stays as it is while the piece loads.
export function later<P extends object>(load: () => Promise<ComponentType<P>>, name: string): ComponentType<P> {
  const Lazy = lazy(async () => ({ default: await load() }));
  function Later(props: P) {
    return (
      <Suspense fallback={null}>
        <Lazy {...props} />
      </Suspense>
    );
  }
  Later.displayName = name;
  return Later;
}

// A page of the content area: it suspends while its piece loads, and the content area keeps the
// page it showed until then (Pages).
function page<P extends object>(load: () => Promise<ComponentType<P>>): ComponentType<P> {
  return lazy(async () => ({ default: await load() }));
}

export const DictationPage = page(() => import('../dictation/DictationPage').then((m) => m.DictationPage));
export const DictionaryPage = page(() => import('../dictation/DictionaryPage').then((m) => m.DictionaryPage));
export const KnowledgePage = page(() => import('../knowledge/KnowledgePage').then((m) => m.KnowledgePage));
export const TodosPage = page(() => import('../todos/TodosPage').then((m) => m.default));
export const ProjectPage = page(() => import('../projects/ProjectPage').then((m) => m.ProjectPage));

export const NoteView = later(() => import('../meetings/NoteView').then((m) => m.NoteView), 'NoteView');
export const LiveView = later(() => import('../meetings/LiveView').then((m) => m.LiveView), 'LiveView');
export const NotepadView = later(() => import('../meetings/LiveView').then((m) => m.NotepadView), 'NotepadView');
export const RecordingBanner = later(
  () => import('../meetings/LiveView').then((m) => m.RecordingBanner),
  'RecordingBanner',
);
export const FirstRun = later(() => import('../onboarding/FirstRun').then((m) => m.FirstRun), 'FirstRun');
export const Tour = later(() => import('../onboarding/Tour').then((m) => m.Tour), 'Tour');
export const WhatsNew = later(() => import('../onboarding/WhatsNew').then((m) => m.WhatsNew), 'WhatsNew');
export const SignInDialog = later(() => import('./signin/SignInDialog').then((m) => m.SignInDialog), 'SignInDialog');
export const SettingsDialog = later(
  () => import('../settings-dialog/SettingsDialog').then((m) => m.SettingsDialog),
  'SettingsDialog',
);
export const FeedbackSheet = later(
  () => import('../settings-dialog/FeedbackSheet').then((m) => m.FeedbackSheet),
  'FeedbackSheet',
);
export const SearchBox = later(() => import('../search/SearchBox').then((m) => m.SearchBox), 'SearchBox');

const OpenCloudSheet = later(
  () => import('../settings-dialog/AccountPrivacy').then((m) => m.CloudSheet),
  'CloudSheet',
);
// The Cloud sheet's piece loads when the sheet is first asked for.
export function CloudSheet() {
  return useCloudSheetOpen() ? <OpenCloudSheet /> : null;
}

// The feedback mail needs the sheet's piece only when it is asked for.
export async function mailFeedback(notices: ReturnType<typeof useNotices>): Promise<void> {
  const { mailFeedback: mail } = await import('../settings-dialog/FeedbackSheet');
  return mail(notices);
}
