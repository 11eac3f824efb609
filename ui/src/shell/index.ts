// The interface's copy of the shell API: commands, events, the current window and its monitor,
// the app's identity and theme, the settings store and global shortcuts. Shapes match the
// shell's own commands (src/shell/plugins.h); every call is a named command that the shell
// checks against the calling window's access list.
import { type EventHandler, type Unlisten, transport } from './transport';

export type { EventHandler, Unlisten };

export function currentLabel(): string {
  return transport().label;
}

export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return transport().invoke<T>(cmd, args);
}

// Resolves with the function that stops listening; the handler gets { event, payload }.
export function listen<T = unknown>(
  event: string,
  handler: (e: { event: string; payload: T }) => void,
): Promise<Unlisten> {
  return transport().listen(event, handler as EventHandler);
}

export function emit(event: string, payload?: unknown): Promise<void> {
  return invoke('plugin:event|emit', { event, payload: payload ?? null });
}

export function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  return invoke('plugin:event|emit_to', { target, event, payload: payload ?? null });
}

export interface Point {
  x: number;
  y: number;
}
export interface Size {
  width: number;
  height: number;
}
export interface Monitor {
  name: string;
  position: Point;
  size: Size;
  workArea: { position: Point; size: Size };
  scaleFactor: number;
}

// A window by label (the calling page's own by default).
export class ShellWindow {
  constructor(readonly label: string) {}
  private call<T>(op: string, args: Record<string, unknown> = {}) {
    return invoke<T>(`plugin:window|${op}`, { label: this.label, ...args });
  }
  show() {
    return this.call<void>('show');
  }
  hide() {
    return this.call<void>('hide');
  }
  setFocus() {
    return this.call<void>('set_focus');
  }
  isVisible() {
    return this.call<boolean>('is_visible');
  }
  outerPosition() {
    return this.call<Point>('outer_position');
  }
  outerSize() {
    return this.call<Size>('outer_size');
  }
  setSize(width: number, height: number) {
    return this.call<void>('set_size', { width, height });
  }
  setMinSize(width: number, height: number) {
    return this.call<void>('set_min_size', { width, height });
  }
  setPosition(x: number, y: number) {
    return this.call<void>('set_position', { x, y });
  }
  setAlwaysOnTop(value: boolean) {
    return this.call<void>('set_always_on_top', { value });
  }
  scaleFactor() {
    return this.call<number>('scale_factor');
  }
  currentMonitor() {
    return this.call<Monitor | null>('current_monitor');
  }
}

export function currentWindow(): ShellWindow {
  return new ShellWindow(currentLabel());
}

export const app = {
  version: () => invoke<string>('plugin:app|version'),
  name: () => invoke<string>('plugin:app|name'),
  // "light", "dark", or null to follow the desktop.
  setTheme: (theme: 'light' | 'dark' | null) => invoke<void>('plugin:app|set_app_theme', { theme }),
};

// The settings store: one file, "settings.json", shared with the core. Changes made anywhere
// (this page, another page, the core's own writes such as "cloudEnabled") arrive as
// "store://change".
export interface StoreChange {
  path: string;
  key: string;
  value: unknown;
  exists: boolean;
}

export class Store {
  private constructor(private readonly rid: number) {}
  static async load(
    path: string,
    options: { defaults?: Record<string, unknown>; autoSave?: boolean | number } = {},
  ): Promise<Store> {
    const rid = await invoke<number>('plugin:store|load', { path, options });
    return new Store(rid);
  }
  private call<T>(op: string, args: Record<string, unknown> = {}) {
    return invoke<T>(`plugin:store|${op}`, { rid: this.rid, ...args });
  }
  async get<T>(key: string): Promise<T | undefined> {
    const [value, exists] = await this.call<[T, boolean]>('get', { key });
    return exists ? value : undefined;
  }
  set(key: string, value: unknown) {
    return this.call<void>('set', { key, value });
  }
  delete(key: string) {
    return this.call<boolean>('delete', { key });
  }
  async entries(): Promise<[string, unknown][]> {
    return this.call<[string, unknown][]>('entries');
  }
  save() {
    return this.call<void>('save');
  }
  onChange(handler: (change: StoreChange) => void): Promise<Unlisten> {
    return listen<StoreChange>('store://change', (e) => handler(e.payload));
  }
}

// Global shortcuts registered by this page. Presses and releases of this page's shortcuts
// come back as "global-shortcut" {shortcut, state: "Pressed" | "Released"}.
export type ShortcutState = 'Pressed' | 'Released';
const shortcutHandlers = new Map<string, (state: ShortcutState) => void>();
let shortcutListening: Promise<Unlisten> | null = null;

export const globalShortcut = {
  async register(shortcut: string, handler: (state: ShortcutState) => void): Promise<void> {
    shortcutListening ??= listen<{ shortcut: string; state: ShortcutState }>(
      'global-shortcut',
      (e) => shortcutHandlers.get(e.payload.shortcut)?.(e.payload.state),
    );
    await shortcutListening;
    shortcutHandlers.set(shortcut, handler);
    try {
      await invoke<void>('plugin:global-shortcut|register', { shortcuts: [shortcut] });
    } catch (e) {
      shortcutHandlers.delete(shortcut);
      throw e;
    }
  },
  async unregister(shortcut: string): Promise<void> {
    shortcutHandlers.delete(shortcut);
    await invoke<void>('plugin:global-shortcut|unregister', { shortcuts: [shortcut] });
  },
  isRegistered: (shortcut: string) =>
    invoke<boolean>('plugin:global-shortcut|is_registered', { shortcut }),
};
