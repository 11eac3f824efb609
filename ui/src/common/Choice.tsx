// The drop-down choice: a button showing the current option that opens a floating list with
// keyboard navigation, type-ahead and, for long lists, a search field. A pick is reported only
// when it differs from the current value.
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';

import {
  hasSearch,
  placeList,
  typeAhead,
  visibleOptions,
  type ChoiceOption,
  type Placement,
  type TypeAhead,
} from './choice';

export type { ChoiceOption };

export function Choice(props: {
  value: string | number | null;
  options: ChoiceOption[];
  onChange: (value: string | number) => void;
  label: string;
  disabled?: boolean;
  className?: string;
  testid?: string;
}) {
  const { value, options, onChange, label, disabled, className, testid } = props;
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState('');
  const [active, setActive] = useState(0);
  const [place, setPlace] = useState<Placement | null>(null);
  const buffer = useRef<TypeAhead | null>(null);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const searchField = useRef<HTMLInputElement>(null);
  const listId = useId();

  const currentIndex = Math.max(0, options.findIndex((o) => o.value === value));
  const current = options[currentIndex];
  const shown = visibleOptions(options, search);
  const searching = hasSearch(options);

  const close = useCallback((focusButton: boolean) => {
    setOpen(false);
    if (focusButton) button.current?.focus();
  }, []);

  const openList = useCallback(() => {
    setSearch('');
    setActive(currentIndex);
    setOpen(true);
  }, [currentIndex]);

  const pick = useCallback(
    (o: ChoiceOption | undefined) => {
      close(true);
      if (o && o.value !== value) onChange(o.value);
    },
    [close, onChange, value],
  );

  useLayoutEffect(() => {
    if (!open || !button.current) return;
    const r = button.current.getBoundingClientRect();
    const height = list.current?.scrollHeight ?? 0;
    setPlace(placeList(r, { width: window.innerWidth, height: window.innerHeight }, height));
    if (searching) searchField.current?.focus();
  }, [open, searching]);

  useEffect(() => {
    if (!open) return;
    list.current?.querySelector(`[data-index="${active}"]`)?.scrollIntoView?.({ block: 'nearest' });
  }, [open, active]);

  useEffect(() => {
    if (!open) return;
    const inList = () => list.current?.contains(document.activeElement) ?? false;
    const onDown = (e: MouseEvent) => {
      const t = e.target as Node;
      if (!button.current?.contains(t) && !list.current?.contains(t)) close(inList());
    };
    const onScroll = (e: Event) => {
      if (!list.current?.contains(e.target as Node)) close(inList());
    };
    const onResize = () => close(inList());
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key === 'Escape') close(true);
    };
    document.addEventListener('mousedown', onDown, true);
    window.addEventListener('scroll', onScroll, true);
    window.addEventListener('resize', onResize);
    window.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onDown, true);
      window.removeEventListener('scroll', onScroll, true);
      window.removeEventListener('resize', onResize);
      window.removeEventListener('keydown', onKey);
    };
  }, [open, close]);

  const onKey = (e: KeyboardEvent, inSearch: boolean) => {
    if (!open) {
      if (['Enter', ' ', 'ArrowDown', 'ArrowUp'].includes(e.key)) {
        e.preventDefault();
        e.stopPropagation();
        openList();
      }
      return;
    }
    const last = shown.length - 1;
    const handled = () => {
      e.preventDefault();
      e.stopPropagation();
    };
    switch (e.key) {
      case 'ArrowDown':
        handled();
        setActive((a) => Math.min(last, a + 1));
        return;
      case 'ArrowUp':
        handled();
        setActive((a) => Math.max(0, a - 1));
        return;
      case 'Home':
      case 'End':
        if (inSearch) return;
        handled();
        setActive(e.key === 'Home' ? 0 : last);
        return;
      case 'Enter':
        handled();
        pick(shown[active]);
        return;
      case ' ':
        if (inSearch) return;
        handled();
        pick(shown[active]);
        return;
      case 'Escape':
        handled();
        close(true);
        return;
      case 'Tab':
        close(true);
        return;
      default:
    }
    if (!inSearch && [...e.key].length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
      handled();
      const r = typeAhead(
        shown.map((o) => o.label),
        active,
        buffer.current,
        e.key,
        Date.now(),
      );
      buffer.current = r.buffer;
      setActive(r.active);
    }
  };

  return (
    <div className={`relative inline-block ${className ?? ''}`} data-testid={testid}>
      <button
        ref={button}
        type="button"
        role="combobox"
        aria-label={label}
        aria-expanded={open}
        aria-controls={listId}
        disabled={disabled}
        onClick={() => (open ? close(false) : openList())}
        onKeyDown={(e) => onKey(e, false)}
        className="inline-flex items-center gap-1 rounded-md border border-zinc-300 bg-white px-2 py-1 text-sm disabled:opacity-50"
      >
        <span className="truncate">{current ? (current.detail ? `${current.label} · ${current.detail}` : current.label) : ''}</span>
        <span aria-hidden="true" className={`text-zinc-400 transition-transform ${open ? 'rotate-180' : ''}`}>
          ▾
        </span>
      </button>
      {open && (
        <div
          ref={list}
          id={listId}
          role="listbox"
          aria-label={label}
          onMouseDown={(e) => e.preventDefault()}
          className="fixed z-50 overflow-auto rounded-md border border-zinc-200 bg-white py-1 text-sm shadow-lg"
          style={{
            top: place?.top ?? -9999,
            left: place?.left ?? 0,
            minWidth: place?.minWidth,
            maxWidth: '20rem',
            maxHeight: place?.maxHeight ?? 320,
          }}
        >
          {searching && (
            <input
              ref={searchField}
              value={search}
              placeholder="Search"
              aria-label="Search"
              onChange={(e) => {
                setSearch(e.target.value);
                setActive(visibleOptions(options, e.target.value).length > 1 ? 1 : 0);
              }}
              onKeyDown={(e) => onKey(e, true)}
              className="mx-1 mb-1 w-[calc(100%-0.5rem)] rounded border border-zinc-200 px-2 py-1"
            />
          )}
          {shown.map((o, i) => (
            <div
              key={String(o.value)}
              role="option"
              data-index={i}
              aria-selected={i === active}
              title={o.label}
              onMouseEnter={() => setActive(i)}
              onClick={() => pick(o)}
              className={`flex cursor-default items-center gap-2 px-2 py-1 ${i === active ? 'bg-zinc-100' : ''}`}
            >
              <span className="w-3 text-xs">{o.value === value ? '✓' : ''}</span>
              <span className="truncate">{o.label}</span>
              {o.detail && <span className="ml-auto pl-2 text-zinc-400">{o.detail}</span>}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
