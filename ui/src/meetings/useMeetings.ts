// The React side of MeetingsModel: one instance for the signed-in home view, its state
// followed by the views that read it.
import { createContext, useContext, useEffect, useMemo, useSyncExternalStore } from 'react';

import { useNotices } from '../common/notices';
import { invoke, listen } from '../shell';
import { type MeetingsState, MeetingsModel, type ModelInputs } from './model';

export interface Meetings {
  model: MeetingsModel;
  state: MeetingsState;
}

export const MeetingsContext = createContext<Meetings | null>(null);

export function useMeetings(): Meetings {
  const m = useContext(MeetingsContext);
  if (!m) throw new Error('useMeetings outside the home view');
  return m;
}

export function useMeetingsModel(inputs: ModelInputs, askForSignIn: (reason: string) => void): Meetings {
  const notices = useNotices();
  const model = useMemo(
    () =>
      new MeetingsModel(
        {
          invoke: (cmd, args) => invoke(cmd, args),
          listen: (event, handler) => listen(event, handler),
          notify: (n) => notices.show(n),
          dismiss: (id) => notices.dismiss(id),
          log: (message, error) => console.warn(message, error ?? ''),
          now: () => performance.now(),
          setTimeout: (fn, ms) => setTimeout(fn, ms),
          clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
          webCopy: (text) => navigator.clipboard.writeText(text),
          askForSignIn: (reason) => askForSignIn(reason),
          onOnline: (fn) => {
            window.addEventListener('online', fn);
            return () => window.removeEventListener('online', fn);
          },
        },
        inputs,
      ),
    // One model for the life of the home view; its inputs follow below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );
  useEffect(() => {
    model.mount();
    return () => model.unmount();
  }, [model]);
  useEffect(() => {
    model.setInputs(inputs);
  }, [model, inputs.chosen, inputs.localOnly, inputs.signedIn]); // eslint-disable-line react-hooks/exhaustive-deps
  const state = useSyncExternalStore(
    (fn) => model.subscribe(fn),
    () => model.state,
  );
  return { model, state };
}
