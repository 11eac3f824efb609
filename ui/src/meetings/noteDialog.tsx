// A modal dialog of the note view: the keyboard focus stays inside while it is open and goes
// back to where it was when it closes; Escape and a click outside close it unless `locked`.
import { type ReactNode, useEffect, useRef } from 'react';

const FOCUSABLE = 'button:not([disabled]), input:not([disabled]), textarea:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])';

export function NoteDialog(props: { label: string; testid: string; onClose(): void; locked?: boolean; children: ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  const closeRef = useRef(props.onClose);
  closeRef.current = props.onClose;
  const lockedRef = useRef(props.locked);
  lockedRef.current = props.locked;

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const first = box.current?.querySelector<HTMLElement>(FOCUSABLE);
    (first ?? box.current)?.focus();
    // Escape is heard on the whole page: a button that turns disabled drops the focus outside.
    const escape = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.stopPropagation();
      if (!lockedRef.current) closeRef.current();
    };
    document.addEventListener('keydown', escape, true);
    return () => {
      document.removeEventListener('keydown', escape, true);
      before?.focus?.();
    };
  }, []);

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key !== 'Tab' || !box.current) return;
    const all = [...box.current.querySelectorAll<HTMLElement>(FOCUSABLE)];
    if (all.length === 0) return;
    const at = all.indexOf(document.activeElement as HTMLElement);
    const next = e.shiftKey ? (at <= 0 ? all.length - 1 : at - 1) : at === all.length - 1 ? 0 : at + 1;
    e.preventDefault();
    all[next].focus();
  };

  return (
    <div
      role="dialog"
      aria-modal="true"
      aria-label={props.label}
      data-testid={props.testid}
      className="fixed inset-0 z-40 flex items-center justify-center bg-black/30"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget && !lockedRef.current) closeRef.current();
      }}
      onKeyDown={onKeyDown}
    >
      <div ref={box} tabIndex={-1} className="max-h-[90vh] w-[34rem] overflow-auto rounded-xl bg-white p-5 shadow-xl outline-none">
        {props.children}
      </div>
    </div>
  );
}
