// A transcript as turns: "You" on the right, others on the left, the resume marker as a
// divider; with an edit action every saved line can be corrected in place.
import { type ReactNode, useEffect, useRef, useState } from 'react';

import { type Line, RESUMED, group, joinTexts, speakerColor, timeLabel, turnTexts } from './transcript';

function EditableLine({ line, text, onEdit }: { line: Line; text: string; onEdit(id: number, text: string): void }) {
  const [editing, setEditing] = useState(false);
  const [value, setValue] = useState(line.text);
  if (!editing || line.partial || line.id == null)
    return (
      <span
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

export function Transcript({
  lines,
  onEdit,
  marked,
  lineAction,
}: {
  lines: Line[];
  onEdit?: (id: number, text: string) => void;
  // The note view's extras: the start of a line to scroll to and highlight, and a button per line.
  marked?: number | null;
  lineAction?: (line: Line) => ReactNode;
}) {
  const turns = group(lines);
  const texts = turnTexts(turns);
  const markedRef = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    markedRef.current?.scrollIntoView?.({ block: 'center' });
  }, [marked]);
  return (
    <div className="flex flex-col gap-2" data-testid="transcript">
      {turns.map((turn, i) => {
        const key = `${turn.lines[0].id ?? 'p'}-${turn.lines[0].start_ms}-${i}`;
        if (turn.who === RESUMED)
          return (
            <div key={key} data-row className="my-1 flex items-center gap-2 text-xs text-zinc-400">
              <hr className="flex-1" />
              Resumed
              <hr className="flex-1" />
            </div>
          );
        const mine = turn.who === 'You';
        return (
          <div key={key} data-row data-turn={turn.who} className={`flex flex-col ${mine ? 'items-end' : 'items-start'}`}>
            {turn.first && (
              <div className="text-xs" style={{ color: speakerColor(turn.lines[0]) }}>
                {turn.who} <span className="text-zinc-400">{timeLabel(turn.lines[0].start_ms)}</span>
              </div>
            )}
            <div className="max-w-[80%] rounded-lg bg-zinc-100 px-3 py-1.5 text-sm">
              {onEdit
                ? turn.lines.map((l, j) => (
                    <span
                      key={l.id ?? `p${j}`}
                      ref={marked != null && l.start_ms === marked ? markedRef : undefined}
                      data-marked={marked != null && l.start_ms === marked ? true : undefined}
                      className={marked != null && l.start_ms === marked ? 'rounded bg-amber-100' : undefined}
                    >
                      {j > 0 ? ' ' : ''}
                      <EditableLine line={l} text={texts[i][j]} onEdit={onEdit} />
                      {lineAction && !l.partial && lineAction(l)}
                    </span>
                  ))
                : joinTexts(texts[i])}
            </div>
          </div>
        );
      })}
    </div>
  );
}
