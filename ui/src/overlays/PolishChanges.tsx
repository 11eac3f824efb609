// The polish-changes root view: after a polished dictation a small pill offers "View polished
// changes"; the panel behind it shows the polished text with what the polish removed struck
// through and what it added marked. Everything it asks for goes to the dictation layer as a
// "polish-changes-action" event; the view calls no command.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { useFlash } from '../pieces/flash';
import { makeIcon } from '../pieces/icons';
import { CheckIcon, CloseIcon } from '../pieces/x';
import { emit, listen } from '../shell';
import { CARD_CLASS, CARD_STYLE } from './card';
import {
  PANEL_MS,
  PILL_MS,
  type Input,
  type Rating,
  type Segment,
  type Shown,
  cardOf,
  changeCount,
  changesLabel,
  diff,
  segments,
  step,
} from './polishModel';
import { useOverlayReady } from './ready';

const CopyIcon = makeIcon(['M8 8h11v11H8z', 'M5 16V5h11'], 'CopyIcon');
const UndoIcon = makeIcon(['M9 14L4 9l5-5', 'M4 9h10a6 6 0 010 12h-3'], 'UndoIcon');
const AgainIcon = makeIcon(['M20 12a8 8 0 1 1-2.3-5.7', 'M20 4v5h-5'], 'AgainIcon');
const ThumbUpIcon = makeIcon(['M7 11v9H4v-9z', 'M7 11l4-7a2 2 0 013 2l-1 4h6a2 2 0 012 2l-2 6a2 2 0 01-2 2H7'], 'ThumbUpIcon');
const ThumbDownIcon = makeIcon(['M7 13V4H4v9z', 'M7 13l4 7a2 2 0 003-2l-1-4h6a2 2 0 002-2l-2-6a2 2 0 00-2-2H7'], 'ThumbDownIcon');

const act = (payload: Record<string, unknown>) => void emit('polish-changes-action', payload).catch(() => {});

function Text({ segs }: { segs: Segment[] }) {
  return (
    <div
      data-testid="polish-text"
      dir="auto"
      className="min-h-0 flex-1 cursor-text select-text overflow-y-auto text-[14px] leading-relaxed"
    >
      {segs.map((s, i) => (
        <span key={i}>
          {i > 0 && !s.glued ? ' ' : ''}
          <span
            data-kind={s.kind}
            className={
              s.kind === 'removed'
                ? 'rounded-sm bg-red-50 text-zinc-400 line-through'
                : s.kind === 'added'
                  ? 'rounded-sm bg-blue-50 no-underline'
                  : undefined
            }
          >
            {s.text}
          </span>
        </span>
      ))}
    </div>
  );
}

export default function PolishChanges() {
  const [shown, setShown] = useState<Shown | null>(null);
  const current = useRef<Shown | null>(null);
  const [listening, setListening] = useState(false);
  const [copied, flashCopied] = useFlash();

  const feed = useCallback((input: Input) => {
    const before = current.current;
    const next = step(before, input);
    current.current = next;
    setShown(next);
    if (before && next && before.view !== next.view) act({ kind: 'size', panel: next.view === 'panel' });
    return next;
  }, []);

  const close = useCallback(() => {
    feed({ type: 'close' });
    act({ kind: 'close' });
  }, [feed]);

  useEffect(() => {
    const stop = listen('polish-changes', (e) => {
      const card = cardOf(e.payload);
      if (!card) return;
      // A card without changes never shows. The layer hides the window on "close", so a card
      // still held (a retry that came back unchanged) goes too; the next one starts as a pill.
      if (changeCount(segments(diff(card.heard, card.polished))) === 0) {
        feed({ type: 'close' });
        act({ kind: 'close' });
        return;
      }
      feed({ type: 'card', card });
    });
    void stop.then(() => setListening(true));
    return () => void stop.then((f) => f());
  }, [feed]);
  useOverlayReady(listening);

  // Any change of what is shown starts the timer again.
  useEffect(() => {
    if (!shown) return;
    const t = setTimeout(
      () => {
        feed({ type: 'expire' });
        act({ kind: 'close' });
      },
      shown.view === 'pill' ? PILL_MS : PANEL_MS,
    );
    return () => clearTimeout(t);
  }, [shown, feed]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && current.current) close();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [close]);

  const card = shown?.card;
  const segs = useMemo(() => (card ? segments(diff(card.heard, card.polished)) : []), [card]);
  if (!shown || !card) return null;

  if (shown.view === 'pill')
    return (
      <div className="h-full p-2">
        <button
          type="button"
          data-testid="polish-pill"
          className={`flex h-10 w-full items-center justify-center gap-2 rounded-full text-[13px] font-semibold ${CARD_CLASS}`}
          onClick={() => feed({ type: 'open' })}
        >
          <span className="h-2 w-2 rounded-full bg-blue-600" />
          View polished changes
        </button>
      </div>
    );

  const rate = (r: Rating) => {
    const before = current.current;
    if (!before || card.id === null) return;
    feed({ type: 'rate', rating: r });
    act({ kind: 'rate', id: card.id, rating: before.rating === r ? null : r });
  };
  const footButton = 'flex h-8 items-center gap-1.5 rounded-lg px-2.5 text-[13px] hover:bg-zinc-100 disabled:opacity-50';
  const thumb = (r: Rating) =>
    `flex h-8 w-8 items-center justify-center rounded-lg ${shown.rating === r ? 'bg-blue-50 text-blue-700' : 'text-zinc-500 hover:bg-zinc-100'}`;

  return (
    <div className="flex h-full flex-col justify-end p-4">
      <div data-testid="polish-panel" className={`flex max-h-full min-h-0 flex-col p-4 ${CARD_CLASS}`} style={CARD_STYLE}>
        <div className="mb-3 flex items-center gap-2">
          <span data-testid="polish-count" className="flex-1 text-[13px] font-semibold">
            {changesLabel(changeCount(segs))}
          </span>
          <button
            type="button"
            className="text-[12px] text-blue-700 hover:underline"
            onClick={() => {
              feed({ type: 'close' });
              act({ kind: 'configure' });
            }}
          >
            Configure Polish
          </button>
          <button
            type="button"
            title="Close"
            aria-label="Close"
            data-testid="polish-close"
            className="flex h-7 w-7 items-center justify-center rounded-lg text-zinc-500 hover:bg-zinc-100"
            onClick={close}
          >
            <CloseIcon size={14} />
          </button>
        </div>
        <Text segs={segs} />
        <div className="mt-3 flex items-center gap-1 border-t border-zinc-200 pt-3">
          <button
            type="button"
            data-testid="polish-copy"
            className={footButton}
            onClick={() => {
              act({ kind: 'copy', text: card.polished });
              flashCopied();
            }}
          >
            {copied ? <CheckIcon size={14} /> : <CopyIcon size={14} />}
            {copied ? 'Copied' : 'Copy'}
          </button>
          <button
            type="button"
            title="Put back what I said"
            className={footButton}
            onClick={() => {
              feed({ type: 'close' });
              act({ kind: 'undo' });
            }}
          >
            <UndoIcon size={14} />
            Undo
          </button>
          <span className="flex-1" />
          {card.id !== null && (
            <>
              <button
                type="button"
                title="Good polish"
                aria-label="Good polish"
                aria-pressed={shown.rating === 1}
                className={thumb(1)}
                onClick={() => rate(1)}
              >
                <ThumbUpIcon size={15} />
              </button>
              <button
                type="button"
                title="Bad polish"
                aria-label="Bad polish"
                aria-pressed={shown.rating === -1}
                className={thumb(-1)}
                onClick={() => rate(-1)}
              >
                <ThumbDownIcon size={15} />
              </button>
            </>
          )}
          <button
            type="button"
            title="Polish again"
            aria-label="Polish again"
            data-testid="polish-retry"
            className={footButton}
            disabled={shown.busy}
            onClick={() => {
              feed({ type: 'retry' });
              act({ kind: 'retry' });
            }}
          >
            <AgainIcon size={14} className={shown.busy ? 'animate-spin' : undefined} />
          </button>
        </div>
      </div>
    </div>
  );
}
