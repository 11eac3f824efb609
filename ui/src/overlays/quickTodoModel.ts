// What the quick to-do box would add for the text typed so far: the to-do's text without its
// due phrase, the due day, and the chip's label for that day.
import { dayKey, dueDateLabel, parseDuePhrase } from '../todos/rules';

export interface QuickTodo {
  text: string;
  due: string | null;
  chip: string | null;
}

export function deriveQuickTodo(typed: string, now: Date): QuickTodo {
  const today = dayKey(now);
  const { text, due } = parseDuePhrase(typed, today);
  return { text, due, chip: due ? dueDateLabel(due, today) : null };
}

// Enter adds the to-do, or only closes the box when there is nothing to add.
export function enterDoes(derived: QuickTodo): 'add' | 'hide' {
  return derived.text === '' ? 'hide' : 'add';
}

export const addFailedText = (error: unknown) =>
  `Could not add the to-do: ${error instanceof Error ? error.message : String(error)}`;

export const QUICK_TODO_HELP = 'Enter adds it to Mine · “fri” or “next tue” sets the date · Esc closes';
