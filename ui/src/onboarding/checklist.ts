// The "Get set up" checklist: four first things, counted from what the core has.
export type ChecklistStep = 'dictate' | 'meeting' | 'document' | 'word';

export const CHECKLIST: { id: ChecklistStep; label: string }[] = [
  { id: 'dictate', label: 'Try dictation' },
  { id: 'meeting', label: 'Record a meeting' },
  { id: 'document', label: 'Add a document' },
  { id: 'word', label: 'Teach it a word' },
];

export type Done = Record<ChecklistStep, boolean>;

type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

// A failing call counts as an empty list.
async function list(invoke: Invoke, cmd: string, args?: Record<string, unknown>): Promise<unknown[]> {
  try {
    const v = await invoke(cmd, args);
    return Array.isArray(v) ? v : [];
  } catch {
    return [];
  }
}

export async function countChecklist(invoke: Invoke, noteCount: number): Promise<Done> {
  const [history, documents, words] = await Promise.all([
    list(invoke, 'list_dictation_history', { search: '', offset: 0, limit: 1 }),
    list(invoke, 'kb_list'),
    list(invoke, 'get_dictionary'),
  ]);
  return {
    dictate: history.length > 0,
    meeting: noteCount > 0,
    document: documents.some((d) => !!d && typeof d === 'object' && (d as { status?: unknown }).status === 'ready'),
    word: words.length > 0,
  };
}

// The steps that became done since the previous count of this run (none on the first count).
export function newlyDone(previous: Done | null, now: Done): ChecklistStep[] {
  if (!previous) return [];
  return CHECKLIST.map((s) => s.id).filter((id) => now[id] && !previous[id]);
}

export type ChecklistView = { kind: 'hidden' } | { kind: 'allSet' } | { kind: 'steps'; done: Done; count: number };

export function checklistView(inputs: {
  ready: boolean;
  dismissed: boolean;
  finishedThisRun: boolean;
  finishedStored: boolean;
  done: Done | null;
}): ChecklistView {
  if (!inputs.ready || inputs.dismissed) return { kind: 'hidden' };
  if (inputs.finishedThisRun) return { kind: 'allSet' };
  if (inputs.finishedStored || !inputs.done) return { kind: 'hidden' };
  const count = CHECKLIST.filter((s) => inputs.done![s.id]).length;
  if (count === CHECKLIST.length) return { kind: 'allSet' };
  return { kind: 'steps', done: inputs.done, count };
}
