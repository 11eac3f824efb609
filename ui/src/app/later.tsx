// The main window's views that its first screen doesn't draw: each is its own piece, fetched the
// first time it is shown, so the window starts with only what it paints first and keeps no code
// for pages never opened. A dialog or sheet appears once its piece is in (a frame or two from the
// packed table); a page switch keeps the page shown until the next one's piece is in (Pages).
//
// No view waits on a suspense boundary for its piece: the view library holds a boundary's
// content back for a while after its fallback showed (to spare the eye a flash), which here
// would only make every first opening slower. A view asks for its piece and draws once it is in.
import { type ComponentType, useEffect, useReducer, useState } from 'react';

import type { useNotices } from '../common/notices';
import { useCloudSheetOpen } from '../settings-dialog/cloudSheet';

// A module's export fetched once, on the first ask.
export interface Piece<T> {
  // The value once it is in.
  value(): T | undefined;
  load(): Promise<T>;
}

export function piece<T>(load: () => Promise<T>): Piece<T> {
  let value: T | undefined;
  let loading: Promise<T> | undefined;
  return {
    value: () => value,
    load: () =>
      (loading ??= load().then((v) => {
        value = v;
        return v;
      })),
  };
}

// The piece's value once it is in, asking for it on first use; undefined until then. A piece that
// fails to load is a render error of the view that asked (the page's error boundary shows it).
export function usePiece<T>(p: Piece<T> | undefined): T | undefined {
  const [, arrived] = useReducer((n: number) => n + 1, 0);
  const [failure, setFailure] = useState<{ error: unknown } | null>(null);
  const value = p?.value();
  const waiting = p !== undefined && value === undefined;
  useEffect(() => {
    if (!waiting) return;
    let live = true;
    p.load().then(
      () => live && arrived(),
      (error: unknown) => live && setFailure({ error }),
    );
    return () => {
      live = false;
    };
  }, [p, waiting]);
  if (failure) throw failure.error;
  return value;
}

// A view whose piece loads when it is first drawn; until then it draws nothing.
export function later<P extends object>(load: () => Promise<ComponentType<P>>, name: string): ComponentType<P> {
  const view = piece(load);
  function Later(props: P) {
    const View = usePiece(view);
    return View ? <View {...props} /> : null;
  }
  Later.displayName = name;
  return Later;
}

// The pages of the content area but Meetings, by page id; the open project's page takes an id.
export const PAGE_PIECES: Record<string, Piece<ComponentType>> = {
  dictation: piece(() => import('../dictation/DictationPage').then((m) => m.DictationPage)),
  dictionary: piece(() => import('../dictation/DictionaryPage').then((m) => m.DictionaryPage)),
  knowledge: piece(() => import('../knowledge/KnowledgePage').then((m) => m.KnowledgePage)),
  todos: piece(() => import('../todos/TodosPage').then((m) => m.default)),
};
export const PROJECT_PAGE = piece(() => import('../projects/ProjectPage').then((m) => m.ProjectPage));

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
