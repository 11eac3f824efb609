// The guided tour's steps and where its card goes beside the element a step points at.
import type { PageId } from '../app/frame';

export interface TourStep {
  title: string;
  // "{keys}" stands for a voice binding's display form.
  text: string;
  keys?: 'dictate' | 'polishSelection';
  target: string | null;
  page: PageId | null;
}

export const TOUR_STEPS: TourStep[] = [
  {
    title: 'Welcome to Quill',
    text: "Quill turns your calls into notes and your voice into text. Here's a quick look around.",
    target: null,
    page: null,
  },
  { title: 'Meetings', text: 'Your calls become notes here.', target: 'notes', page: 'notes' },
  {
    title: 'Start meeting',
    text: 'Start notes on any call. When someone asks a question, Answers can help.',
    target: 'start-meeting',
    page: 'notes',
  },
  { title: 'To-dos', text: 'Action items from your meetings land here, plus your own.', target: 'todos', page: 'todos' },
  {
    title: 'Dictation',
    text: 'Hold {keys} and talk in any app to type with your voice. Your history is here.',
    keys: 'dictate',
    target: 'dictation',
    page: 'dictation',
  },
  {
    title: 'Polish selected text',
    text: 'Select text in any app and press {keys}. It fixes grammar, spelling and punctuation and keeps your tone. Press again to undo.',
    keys: 'polishSelection',
    target: 'polish-tile',
    page: 'dictation',
  },
  {
    title: 'Knowledge',
    text: 'Add your documents so Answers can use them and show where they came from.',
    target: 'knowledge',
    page: 'knowledge',
  },
  {
    title: 'Dictionary & snippets',
    text: 'Words Quill should always get right, and shortcuts that expand into longer text.',
    target: 'dictionary',
    page: 'dictionary',
  },
  { title: 'Settings', text: 'Your mic, shortcuts and appearance.', target: 'settings', page: null },
  { title: "You're set", text: 'Take the tour again any time from the sidebar.', target: null, page: null },
];

// The page a step shows: that of the nearest step at or before it that has one ("notes" before).
export function tourPage(index: number): PageId {
  for (let i = Math.min(index, TOUR_STEPS.length - 1); i >= 0; i--) {
    const page = TOUR_STEPS[i].page;
    if (page) return page;
  }
  return 'notes';
}

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export const CARD_WIDTH = 300;
// A target without a box shows no card for this long, then a centred one.
export const TARGET_WAIT_MS = 1_000;

const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(v, Math.max(lo, hi)));

// To the right of the target when the card fits there, else below it, kept inside the window.
export function placeCard(target: Box, window: { width: number; height: number }): { left: number; top: number } {
  if (target.right + 14 + CARD_WIDTH + 16 <= window.width)
    return { left: target.right + 14, top: clamp(target.top - 8, 16, window.height - 220) };
  return {
    left: clamp(target.right - CARD_WIDTH, 16, window.width - 316),
    top: clamp(target.bottom + 14, 16, window.height - 220),
  };
}

// The ring around the target, 4 px outside each edge.
export function ringAround(target: Box): Box {
  return { left: target.left - 4, top: target.top - 4, right: target.right + 4, bottom: target.bottom + 4 };
}
