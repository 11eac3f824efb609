// A transcript as turns: "You" on the right, others on the left, the resume marker as a
// divider; with an edit action every saved line can be corrected in place. A long meeting's
// transcript is drawn windowed (the turns on screen and a margin, as the lists are): a line to
// show is brought to the screen drawn or not, and a copy of a selection builds its text from the
// lines themselves, so the lines between its ends that aren't drawn are copied too. Its turns are
// grouped as far as the first screen needs before it is drawn, the rest after.
import { type ReactNode, useEffect, useMemo, useRef, useState } from 'react';

import { Windowed } from '../common/Windowed';
import { Grouping, type Line, type TextPoint, type Turn, RESUMED, joinTexts, selectionText, speakerColor, timeLabel, turnText } from './transcript';

function EditableLine({ line, text, onEdit }: { line: Line; text: string; onEdit(id: number, text: string): void }) {
  const [editing, setEditing] = useState(false);
  const [value, setValue] = useState(line.text);
  if (!editing || line.partial || line.id == null)
    return (
      <span
        data-line-text
        title={line.partial || line.id == null ? undefined : 'Click to edit'}
        className={`${line.partial ? 'italic text-zinc-500' : 'cursor-text'} ${line.fresh ? 'bg-green-100 transition-colors duration-1000' : ''}`}
        onClick={() => {
          if (line.partial || line.id == null) return;
          setValue(line.text);
          setEditing(true);
        }}
      >
        {text}
      </span>
    );
  const save = () => {
    setEditing(false);
    const t = value.trim();
    if (t && t !== line.text) onEdit(line.id!, t);
  };
  return (
    <input
      aria-label="Edit transcript line"
      autoFocus
      className="w-full rounded border border-zinc-300 px-1"
      value={value}
      onChange={(e) => setValue(e.target.value)}
      onBlur={save}
      onKeyDown={(e) => {
        if (e.key === 'Enter') save();
        else if (e.key === 'Escape') setEditing(false);
      }}
    />
  );
}

interface Row {
  turn: Turn;
  // How many lines the turn had when the row was made.
  size: number;
  // The turn's lines as shown, joined when first drawn.
  texts(): string[];
  // The place of the turn's first line among all the lines.
  first: number;
  index: number;
}

// The rows of the turns grouped so far, keeping the rows made before: every turn but the last is
// final, and the last one gets a new row if it took lines since.
function rowsFor(turns: Turn[], before: Row[]): Row[] {
  let kept = before.length;
  if (kept > 0 && before[kept - 1].size !== turns[kept - 1].lines.length) kept--;
  if (kept === before.length && kept === turns.length) return before;
  const rows = before.slice(0, kept);
  let first = kept > 0 ? rows[kept - 1].first + rows[kept - 1].size : 0;
  for (let index = kept; index < turns.length; index++) {
    const turn = turns[index];
    let joined: string[] | null = null;
    rows.push({ turn, size: turn.lines.length, texts: () => (joined ??= turnText(turns, index)), first, index });
    first += turn.lines.length;
  }
  return rows;
}

// A windowed transcript groups the turns that reach FIRST_BELOW under the screen's bottom (by
// their estimated heights: twice the margin the list draws) and the marked line before its first
// screen; the rest are grouped after that screen is drawn, a slice of SLICE_MS at a time, so a
// day-long meeting opens as soon as a short one.
const FIRST_BELOW = 1_200;
const FIRST_STEP = 50;
const SLICE_MS = 8;
const heightOf = (rows: Row[]) => rows.reduce((h, r) => h + rowHeight(r), 0);

const rowKey = (r: Row) => `${r.turn.lines[0].id ?? `p${r.turn.lines[0].stream}`}-${r.turn.lines[0].start_ms}`;
// A turn's height before it is drawn: its heading, its text at about 80 characters a line, the
// bubble's padding and the gap below.
const rowHeight = (r: Row) => {
  if (r.turn.who === RESUMED) return 28;
  const chars = r.turn.lines.reduce((n, l) => n + l.text.length + 1, 0);
  return (r.turn.first ? 16 : 0) + 20 * Math.max(1, Math.ceil(chars / 80)) + 12 + 8;
};

// Where a point of the document lies among the transcript's lines: in a line's shown text, or
// before (`start`) or after the line whose part it is (its speaker heading, its action button).
function pointAt(rows: Row[], node: Node, offset: number, start: boolean): TextPoint | null {
  const el = node instanceof Element ? node : node.parentElement;
  const line = el?.closest<HTMLElement>('[data-line]');
  if (line) {
    const n = Number(line.dataset.line);
    const text = line.querySelector<HTMLElement>('[data-line-text]');
    if (text && text.contains(node)) {
      const r = document.createRange();
      r.selectNodeContents(text);
      r.setEnd(node, offset);
      return { line: n, offset: r.toString().length };
    }
    return start ? { line: n + 1, offset: 0 } : { line: n, offset: Number.MAX_SAFE_INTEGER };
  }
  const turn = el?.closest<HTMLElement>('[data-turn-index]');
  if (!turn) return null;
  const row = rows[Number(turn.dataset.turnIndex)];
  return start ? { line: row.first, offset: 0 } : { line: row.first - 1, offset: Number.MAX_SAFE_INTEGER };
}

export function Transcript({
  lines,
  onEdit,
  marked,
  lineAction,
  windowed = false,
}: {
  lines: Line[];
  onEdit?: (id: number, text: string) => void;
  // The note view's extras: the start of a line to scroll to and highlight, and a button per line.
  marked?: number | null;
  lineAction?: (line: Line) => ReactNode;
  // Draw only the turns on screen and a margin.
  windowed?: boolean;
}) {
  const grouping = useMemo(() => new Grouping(lines), [lines]);
  const markedAt = useMemo(() => (marked == null ? -1 : lines.findIndex((l) => l.start_ms === marked)), [lines, marked]);
  grouping.extend(windowed ? markedAt + 1 : lines.length);
  const made = useRef<{ grouping: Grouping; rows: Row[] } | null>(null);
  if (made.current?.grouping !== grouping) made.current = { grouping, rows: [] };
  let rows = rowsFor(grouping.turns, made.current.rows);
  let height = grouping.done ? 0 : heightOf(rows);
  const firstHeight = (typeof window === 'undefined' ? 800 : window.innerHeight) + FIRST_BELOW;
  while (!grouping.done && height < firstHeight) {
    grouping.extend(grouping.grouped + FIRST_STEP);
    rows = rowsFor(grouping.turns, rows);
    height = heightOf(rows);
  }
  made.current.rows = rows;
  // The rest of a long transcript, after its first screen.
  const [, setGrouped] = useState(0);
  useEffect(() => {
    if (grouping.done) return;
    let timer: ReturnType<typeof setTimeout>;
    const slice = () => {
      const until = performance.now() + SLICE_MS;
      while (!grouping.done && performance.now() < until) grouping.extend(grouping.grouped + 500);
      if (grouping.done) setGrouped(grouping.grouped);
      else timer = setTimeout(slice, 0);
    };
    timer = setTimeout(slice, 0);
    return () => clearTimeout(timer);
  }, [grouping]);
  // Room below the rows for the lines not grouped yet, at the grouped lines' height a line.
  const ungrouped = lines.length - grouping.grouped;
  const tail = ungrouped > 0 && grouping.grouped > 0 ? (ungrouped * height) / grouping.grouped : 0;
  const lit = (l: Line) => marked != null && l.start_ms === marked;
  // The turn to bring to the screen: the one holding the marked line.
  const target = markedAt < 0 ? -1 : rows.findIndex((r) => markedAt < r.first + r.size);
  const reveal = useMemo(() => (target >= 0 ? { index: target } : null), [target, marked]);
  const markedRef = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    if (!windowed) markedRef.current?.scrollIntoView?.({ block: 'center' });
  }, [marked, windowed]);

  const render = (row: Row) => {
    const { turn } = row;
    const texts = row.texts();
    if (turn.who === RESUMED)
      return (
        <div data-row data-turn-index={row.index} className={`${windowed ? 'py-1' : 'my-1'} flex items-center gap-2 text-xs text-zinc-400`}>
          <hr className="flex-1" />
          Resumed
          <hr className="flex-1" />
        </div>
      );
    const mine = turn.who === 'You';
    return (
      <div data-row data-turn={turn.who} data-turn-index={row.index} className={`flex flex-col ${mine ? 'items-end' : 'items-start'} ${windowed ? 'pb-2' : ''}`}>
        {turn.first && (
          <div className="text-xs" style={{ color: speakerColor(turn.lines[0]) }}>
            {turn.who} <span className="text-zinc-400">{timeLabel(turn.lines[0].start_ms)}</span>
          </div>
        )}
        <div className="max-w-[80%] rounded-lg bg-zinc-100 px-3 py-1.5 text-sm">
          {onEdit
            ? turn.lines.map((l, j) => {
                const n = row.first + j;
                const on = lit(l);
                return (
                  <span
                    key={l.id ?? `p${j}`}
                    data-line={n}
                    ref={on ? markedRef : undefined}
                    data-marked={on ? true : undefined}
                    className={on ? 'rounded bg-amber-100' : undefined}
                  >
                    {j > 0 ? ' ' : ''}
                    <EditableLine line={l} text={texts[j]} onEdit={onEdit} />
                    {lineAction && !l.partial && lineAction(l)}
                  </span>
                );
              })
            : joinTexts(texts)}
        </div>
      </div>
    );
  };

  // A copy of a selection that reaches beyond one line is built from the lines. The copy is
  // heard on the document: a selection that starts above the transcript (Select all, say) sends
  // its copy to where it starts.
  const boxRef = useRef<HTMLDivElement>(null);
  const latest = useRef({ grouping, count: lines.length, editable: !!onEdit });
  latest.current = { grouping, count: lines.length, editable: !!onEdit };
  useEffect(() => {
    const copy = (e: globalThis.ClipboardEvent) => {
      const box = boxRef.current;
      const { grouping, count, editable } = latest.current;
      const sel = document.getSelection();
      if (!box || !editable || !e.clipboardData || !sel || sel.rangeCount === 0 || sel.isCollapsed) return;
      // A copy made before the rest of the transcript is grouped groups it now.
      grouping.extend(count);
      const rows = made.current?.grouping === grouping ? (made.current.rows = rowsFor(grouping.turns, made.current.rows)) : [];
      const range = sel.getRangeAt(0);
      if (!range.intersectsNode(box)) return;
      const inside = (n: Node) => box.contains(n);
      const from = inside(range.startContainer) ? pointAt(rows, range.startContainer, range.startOffset, true) : { line: 0, offset: 0 };
      const to = inside(range.endContainer)
        ? pointAt(rows, range.endContainer, range.endOffset, false)
        : { line: count - 1, offset: Number.MAX_SAFE_INTEGER };
      if (!from || !to || (from.line === to.line && inside(range.startContainer) && inside(range.endContainer))) return;
      // What the selection holds of the page before and after the transcript.
      const outside = (side: 'before' | 'after') => {
        const r = range.cloneRange();
        if (side === 'before') r.setEndBefore(box);
        else r.setStartAfter(box);
        return r.toString().trim();
      };
      const before = inside(range.startContainer) ? '' : outside('before');
      const after = inside(range.endContainer) ? '' : outside('after');
      const text = [before, selectionText(rows.map((r) => r.turn), (i) => rows[i].texts(), from, to), after].filter(Boolean).join('\n\n');
      e.clipboardData.setData('text/plain', text);
      e.preventDefault();
    };
    document.addEventListener('copy', copy);
    return () => document.removeEventListener('copy', copy);
  }, []);

  if (windowed)
    return (
      <div ref={boxRef}>
        <Windowed items={rows} keyOf={rowKey} estimate={rowHeight} render={render} reveal={reveal} tail={tail} testId="transcript" />
      </div>
    );
  return (
    <div className="flex flex-col gap-2" data-testid="transcript" ref={boxRef}>
      {rows.map((row) => (
        <div key={`${rowKey(row)}-${row.index}`}>{render(row)}</div>
      ))}
    </div>
  );
}
