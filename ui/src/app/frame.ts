// What the main window's frame hands to its pages: settings, navigation and the operations
// other views call by role (open a page, open the settings, ask for sign-in, ...).
import { createContext, useContext } from 'react';

import type { AuthState } from './App';
import type { Way } from './rules';
import type { SettingKey, Settings } from './settings/schema';

export type PageId = 'notes' | 'todos' | 'dictation' | 'knowledge' | 'dictionary';

export interface Frame {
  settings: Settings;
  updateSetting<K extends SettingKey>(key: K, value: Settings[K]): Promise<void>;
  isLoaded: boolean;
  auth: AuthState;
  page: PageId;
  openPage(id: PageId): void;
  openProject: number | null;
  setOpenProject(id: number | null): void;
  openSettings(tab?: string): void;
  settingsDialog: { open: boolean; tab: string };
  closeSettings(): void;
  searchOpen: boolean;
  setSearchOpen(open: boolean): void;
  tourRunning: boolean;
  setTourRunning(on: boolean): void;
  feedbackOpen: boolean;
  setFeedbackOpen(open: boolean): void;
  feedbackAction(): void;
  signInReason: string | null;
  askForSignIn(reason: string): void;
  // Signs out here and in the core, and forgets the analytics identity: the one way out, from
  // the sidebar's account menu and from Settings › Account alike.
  signOut(): Promise<void>;
  requestCloud(on: boolean): void;
  // Hides the taskbar entry, the tray icon or the Quill bar unless nothing would be left to
  // reopen the window; false when refused (a notice says why).
  hide(way: Way): Promise<boolean>;
  dictating: boolean;
  voiceIntroDue: boolean;
  // A start of a meeting that needs the first run's voice set-up marks it due.
  markVoiceIntroDue(): void;
  // The first meeting's set-up, asked for by a start that needs it (shown by the set-up panel).
  meetingSetupRequested: boolean;
  requestMeetingSetup(on: boolean): void;
  setShortcutsEnabled(on: boolean): void;
  // Starts a meeting (into a prepared one with `noteId`), or shows what must come first; true
  // once it records. Every start of the main window goes through it.
  startMeeting(noteId?: number | null): Promise<boolean>;
  // The meetings page shows the live recording.
  liveShown: boolean;
  setLiveShown(on: boolean): void;
  // Meetings opened from other pages, at a moment of their transcript.
  openNote(id: number): void;
  openNoteAt(noteId: number, atMs: number | null, text: string): void;
  jump: Jump | null;
  consumeJump(): void;
  // The To-dos page for one meeting, or seeded with a search text.
  openTodos(options: { meeting?: number; seed?: string }): void;
  todoFilter: number | null;
  seed: string | null;
  // Another page opened with a seed: the meetings list's search, the Knowledge page's question,
  // the Dictation page's search.
  openSeeded(page: PageId, query: string): void;
  // The Notepad: the window as a strip beside the call while a meeting is recorded.
  notepadActive: boolean;
  requestNotepad(on: boolean): void;
  // The core's answer to the split (whether Accessibility is granted), none until it came.
  splitAnswer: boolean | null;
}

// A place in a meeting another page asks the note view to show.
export interface Jump {
  note_id: number;
  at_ms: number | null;
  text: string;
}

export const FrameContext = createContext<Frame | null>(null);

export function useFrame(): Frame {
  const frame = useContext(FrameContext);
  if (!frame) throw new Error('useFrame outside the main window');
  return frame;
}
