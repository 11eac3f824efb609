// The microphone picker: the input devices, listed when shown and every 2 s after (while the
// window is shown: a hidden window lists nothing, and lists at once when shown again); the chosen
// one is told to the core whenever it changes.
import { useEffect, useState } from 'react';

import { Choice } from '../common/Choice';
import { everyWhileShown } from '../common/shown';
import { invoke } from '../shell';

export interface Mic {
  name: string;
  default: boolean;
  transport: string;
}

export function micOptions(mics: Mic[], chosen: string): { value: string; label: string }[] {
  const def = mics.find((m) => m.default);
  const options = [
    { value: 'default', label: def ? `System default (${def.name})` : 'System default' },
    ...mics.map((m) => ({ value: m.name, label: m.name })),
  ];
  // A stored choice that isn't plugged in shows as the first option.
  if (chosen !== 'default' && !mics.some((m) => m.name === chosen)) options[0] = { value: chosen, label: chosen };
  return options;
}

export function MicPicker({ chosen, onChange }: { chosen: string; onChange(name: string): void }) {
  const [mics, setMics] = useState<Mic[] | null>([]);
  useEffect(() => {
    let live = true;
    const read = () =>
      invoke<unknown>('list_mics').then(
        (list) => {
          if (!live) return;
          if (!Array.isArray(list)) {
            console.warn('Failed to list devices:', list);
            setMics(null);
            return;
          }
          setMics(list.filter((m): m is Mic => !!m && typeof (m as Mic).name === 'string'));
        },
        (e) => {
          console.warn('Failed to list devices:', e);
          if (live) setMics(null);
        },
      );
    void read();
    const stop = everyWhileShown(() => void read(), 2_000);
    return () => {
      live = false;
      stop();
    };
  }, []);
  useEffect(() => {
    invoke('set_mic_pick', { chosen }).catch((e) => console.warn('set_mic_pick failed:', e));
  }, [chosen]);
  if (mics === null) return <p className="text-sm text-red-700">Couldn't list devices.</p>;
  return (
    <Choice
      label="Microphone"
      testid="mic-picker"
      value={chosen}
      options={micOptions(mics, chosen)}
      onChange={(v) => onChange(String(v))}
    />
  );
}
