// How the interface reaches the core. Two transports with one shape:
// - the bridge the program's shell injects into every page (window.__QUILL_INTERNALS__), whose
//   messages the core tells apart by the web view they come from;
// - HTTP to the test host (tests/support/ui_host): POST /ipc/<command> and one server-sent
//   event stream per window. Only the test host's init script selects it, by setting
//   window.__QUILL_HTTP_IPC__ = { label }, with the build of the window the page was opened for
//   (`build`) where the host gives one.

export type EventHandler = (event: { event: string; payload: unknown }) => void;
export type Unlisten = () => Promise<void>;

export interface Transport {
  label: string;
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
}

interface Bridge {
  label: string;
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
}

declare global {
  interface Window {
    __QUILL_INTERNALS__?: Bridge;
    __QUILL_HTTP_IPC__?: { label: string; build?: number };
  }
}

function bridgeTransport(bridge: Bridge): Transport {
  return {
    label: bridge.label,
    invoke: <T>(cmd: string, args?: Record<string, unknown>) =>
      bridge.invoke(cmd, args ?? {}) as Promise<T>,
    listen: (event, handler) => bridge.listen(event, handler),
  };
}

function httpTransport(label: string, build: number | undefined): Transport {
  const handlers = new Map<string, Set<EventHandler>>();
  let stream: EventSource | null = null;
  const whose: Record<string, string> = { 'X-Quill-Window': label };
  if (build !== undefined) whose['X-Quill-Window-Build'] = String(build);
  const invoke = async <T>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
    const response = await fetch(`/ipc/${encodeURIComponent(cmd)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...whose },
      body: JSON.stringify(args ?? {}),
    });
    const answer = (await response.json()) as { ok: boolean; gone?: boolean; value: unknown };
    // The host has destroyed this page's window: in the program the page went with it and no
    // answer came, so none comes here either.
    if (answer.gone) return new Promise<T>(() => {});
    if (!answer.ok) throw answer.value;
    return answer.value as T;
  };
  const open = () => {
    if (stream) return;
    const of = build === undefined ? '' : `?build=${build}`;
    stream = new EventSource(`/events/${encodeURIComponent(label)}${of}`);
    stream.onmessage = (message) => {
      const { event, payload } = JSON.parse(message.data as string) as {
        event: string;
        payload: unknown;
      };
      for (const h of [...(handlers.get(event) ?? [])]) {
        try {
          h({ event, payload });
        } catch (e) {
          console.error(e);
        }
      }
    };
  };
  return {
    label,
    invoke,
    async listen(event, handler) {
      open();
      let set = handlers.get(event);
      const first = !set;
      if (!set) {
        set = new Set();
        handlers.set(event, set);
      }
      const entry: EventHandler = (e) => handler(e);
      set.add(entry);
      if (first) await invoke('plugin:event|listen', { event });
      return async () => {
        set.delete(entry);
        if (set.size === 0 && handlers.get(event) === set) {
          handlers.delete(event);
          await invoke('plugin:event|unlisten', { event });
        }
      };
    },
  };
}

let chosen: Transport | null = null;

export function transport(): Transport {
  if (chosen) return chosen;
  const http = typeof window !== 'undefined' ? window.__QUILL_HTTP_IPC__ : undefined;
  if (http) {
    chosen = httpTransport(http.label, http.build);
  } else if (typeof window !== 'undefined' && window.__QUILL_INTERNALS__) {
    chosen = bridgeTransport(window.__QUILL_INTERNALS__);
  } else {
    // Outside the program (a plain browser): every call fails, the page still renders.
    chosen = {
      label: 'main',
      invoke: () => Promise.reject('no shell'),
      listen: () => Promise.resolve(async () => {}),
    };
  }
  return chosen;
}
