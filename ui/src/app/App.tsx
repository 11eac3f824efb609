// The main window: the root view (notices, the dictation notices), the session view (sign-in
// state and the loading screen) and, once the sign-in state is known, the home view.
import { useEffect, useState } from 'react';

import { NoticeArea, useNotices } from '../common/notices';
import { platform } from '../common/platform';
import { APP_NAME } from '../pieces/appName';
import { invoke, listen } from '../shell';
import Home from './Home';

export interface AuthState {
  authenticated: boolean;
  email: string | null;
}

// `get_auth_state` answers a JSON text; anything that fails or doesn't read counts as signed
// out.
export async function readAuthState(): Promise<AuthState> {
  try {
    const text = await invoke<string>('get_auth_state');
    const parsed = typeof text === 'string' ? (JSON.parse(text) as Record<string, unknown>) : {};
    const user = (parsed.user ?? {}) as Record<string, unknown>;
    return {
      authenticated: parsed.authenticated === true,
      email: typeof user.email === 'string' ? user.email : null,
    };
  } catch {
    return { authenticated: false, email: null };
  }
}

function DictationNotices() {
  const notices = useNotices();
  useEffect(() => {
    const stops = [
      listen('dictation-needs-accessibility', () =>
        notices.show({ text: platform.accessibilityNotice, durationMs: 15_000 }),
      ),
      listen<string>('dictation-no-sound', (e) =>
        notices.show({ text: String(e.payload ?? ''), durationMs: 8_000 }),
      ),
      listen('dictation-part-lost', () =>
        notices.show({ text: "Part of that didn't come through.", durationMs: 8_000 }),
      ),
    ];
    return () => stops.forEach((s) => void s.then((f) => f()));
  }, [notices]);
  return null;
}

export function LoadingScreen() {
  return (
    <div data-testid="loading" className="flex h-full flex-col items-center justify-center gap-4 bg-zinc-50">
      <img src="/app-icon.png" alt={APP_NAME} width={32} height={32} />
      <div className="flex gap-1.5">
        {[0, 1, 2].map((i) => (
          <span
            key={i}
            className="size-1.5 rounded-full bg-zinc-500"
            style={{ animation: `quill-bounce 1.2s ${i * 0.15}s infinite ease-in-out` }}
          />
        ))}
      </div>
    </div>
  );
}

function Session() {
  const [auth, setAuth] = useState<AuthState | null>(null);
  useEffect(() => {
    let live = true;
    void readAuthState().then((a) => live && setAuth(a));
    // A sign-in or sign-out elsewhere is read again.
    const stops = [
      listen('auth-success', () => void readAuthState().then((a) => live && setAuth(a))),
      listen('signed-out', () => live && setAuth({ authenticated: false, email: null })),
    ];
    return () => {
      live = false;
      stops.forEach((s) => void s.then((f) => f()));
    };
  }, []);
  if (!auth) return <LoadingScreen />;
  return <Home auth={auth} />;
}

export default function App() {
  return (
    <NoticeArea>
      <DictationNotices />
      <Session />
    </NoticeArea>
  );
}
