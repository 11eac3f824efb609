// The settings pages' building blocks: a section title, a toggle row, a select row and the
// plain and link-style buttons.
import type { ReactNode } from 'react';

import { Choice, type ChoiceOption } from '../common/Choice';

export const BUTTON =
  'rounded-md border border-zinc-300 bg-white px-3 py-1.5 text-sm hover:bg-zinc-50 disabled:cursor-not-allowed disabled:opacity-50';
export const PRIMARY =
  'rounded-md bg-zinc-900 px-3 py-1.5 text-sm text-white hover:bg-zinc-700 disabled:cursor-not-allowed disabled:opacity-50';
export const DANGER =
  'rounded-md bg-red-600 px-3 py-1.5 text-sm text-white hover:bg-red-700 disabled:cursor-not-allowed disabled:opacity-50';
export const LINK = 'text-sm text-blue-700 underline-offset-2 hover:underline disabled:opacity-50';

export function Section({ title, children, testid }: { title: string; children: ReactNode; testid?: string }) {
  return (
    <section className="flex flex-col gap-3 border-b border-zinc-100 py-4 last:border-b-0" data-testid={testid}>
      <h3 className="text-xs font-semibold uppercase tracking-wide text-zinc-500">{title}</h3>
      {children}
    </section>
  );
}

export function Switch(props: { label: string; on: boolean; disabled?: boolean; onChange: (on: boolean) => void }) {
  const { label, on, disabled, onChange } = props;
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!on)}
      className={`relative h-5 w-9 shrink-0 rounded-full transition-colors disabled:opacity-40 ${on ? 'bg-zinc-900' : 'bg-zinc-300'}`}
    >
      <span className={`absolute top-0.5 size-4 rounded-full bg-white shadow transition-all ${on ? 'left-4.5' : 'left-0.5'}`} />
    </button>
  );
}

export function ToggleRow(props: {
  label: string;
  description?: ReactNode;
  on: boolean;
  disabled?: boolean;
  onChange: (on: boolean) => void;
  children?: ReactNode;
}) {
  return (
    <div className="flex items-start justify-between gap-4">
      <div className="flex min-w-0 flex-col gap-0.5">
        <span className="text-sm font-medium">{props.label}</span>
        {props.description && <span className="text-xs text-zinc-500">{props.description}</span>}
        {props.children}
      </div>
      <Switch label={props.label} on={props.on} disabled={props.disabled} onChange={props.onChange} />
    </div>
  );
}

export function SelectRow(props: {
  label: string;
  help?: string;
  value: string | number;
  options: ChoiceOption[];
  disabled?: boolean;
  onChange: (value: string | number) => void;
}) {
  return (
    <div className="flex items-start justify-between gap-4">
      <div className="flex min-w-0 flex-col gap-0.5">
        <span className="text-sm font-medium">{props.label}</span>
        {props.help && <span className="text-xs text-zinc-500">{props.help}</span>}
      </div>
      <Choice label={props.label} value={props.value} options={props.options} disabled={props.disabled} onChange={props.onChange} />
    </div>
  );
}

// A slider with its label before it and the value, as `shown` writes it, after it.
export function RangeRow(props: {
  label: string;
  min: number;
  max: number;
  step: number;
  value: number;
  shown: string;
  onChange: (value: number) => void;
}) {
  return (
    <label className="flex items-center gap-3 text-sm">
      <span className="w-24 font-medium">{props.label}</span>
      <input
        type="range"
        aria-label={props.label}
        min={props.min}
        max={props.max}
        step={props.step}
        value={props.value}
        onChange={(e) => props.onChange(Number(e.target.value))}
      />
      <span>{props.shown}</span>
    </label>
  );
}

// The core's error as text.
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}
