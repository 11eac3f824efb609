// The settings pages' push: the core takes the value first, then it is stored.
import { useCallback } from 'react';

import { useFrame } from '../app/frame';
import { pushThenSave } from '../app/settings/push';
import { useNotices } from '../common/notices';
import { invoke } from '../shell';

export function usePush() {
  const frame = useFrame();
  const notices = useNotices();
  const { updateSetting } = frame;
  return useCallback(
    (command: string, args: Record<string, unknown>, changes: Record<string, unknown>, failureText?: (e: unknown) => string) =>
      pushThenSave(
        {
          invoke: (cmd, a) => invoke(cmd, a),
          save: async (c) => {
            for (const [key, value] of Object.entries(c)) await updateSetting(key as never, value as never);
          },
          notify: (text) => notices.show({ text, kind: 'error', durationMs: 8_000 }),
        },
        command,
        args,
        changes,
        failureText,
      ),
    [updateSetting, notices],
  );
}
