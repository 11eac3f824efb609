// Notepad mode's geometry: the strip at the right edge of a work area, in logical pixels.

export const STRIP_WIDTH = 360;
export const STRIP_MIN_HEIGHT = 400;
export const NORMAL_MIN = { width: 500, height: 400 };

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

// A rectangle in physical pixels as logical pixels.
export function toLogical(r: Rect, scale: number): Rect {
  return { x: r.x / scale, y: r.y / scale, width: r.width / scale, height: r.height / scale };
}

// The strip for an area (logical pixels): its right edge and full height.
export function stripFrame(area: Rect): Rect {
  return { x: area.x + area.width - STRIP_WIDTH, y: area.y, width: STRIP_WIDTH, height: area.height };
}

export function notepadActive(requested: boolean, recording: boolean, starting: boolean): boolean {
  return requested && (recording || starting);
}

// The "window" time of a meeting start: from the start request to the strip first set above
// other windows (0 when the Notepad did not come up during the start).
export const startWindowTime = {
  t0: null as number | null,
  ms: 0,
  begin(now: number) {
    this.t0 = now;
    this.ms = 0;
  },
  onTop(now: number) {
    if (this.t0 !== null && this.ms === 0) this.ms = Math.max(1, Math.round(now - this.t0));
  },
  end(): number {
    this.t0 = null;
    return this.ms;
  },
};

export interface PlacerWindow {
  currentMonitor(): Promise<{ scaleFactor: number; workArea: { position: { x: number; y: number }; size: { width: number; height: number } } } | null>;
  outerPosition(): Promise<{ x: number; y: number }>;
  outerSize(): Promise<{ width: number; height: number }>;
  setMinSize(width: number, height: number): Promise<void>;
  setSize(width: number, height: number): Promise<void>;
  setPosition(x: number, y: number): Promise<void>;
  setAlwaysOnTop(on: boolean): Promise<void>;
  show(): Promise<void>;
}

export interface PlacerDeps {
  window: PlacerWindow;
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  log(message: string, error?: unknown): void;
  // The first time the window goes above others during a start.
  onTop?(): void;
}

// Places the window whenever the Notepad turns on or off; each placement runs after the one
// before it has finished. Sizes and positions are logical pixels.
export class NotepadPlacer {
  private saved: Rect | null = null;
  private chain: Promise<void> = Promise.resolve();
  private splitAsked = false;

  constructor(private deps: PlacerDeps) {}

  // A new recording may ask for the split once more.
  newRecording() {
    this.splitAsked = false;
  }

  place(active: boolean, split: boolean): Promise<void> {
    this.chain = this.chain.then(() => this.run(active, split)).catch((e) => this.deps.log('notepad placement failed:', e));
    return this.chain;
  }

  private async apply(frame: Rect, min: { width: number; height: number }, onTop: boolean) {
    const w = this.deps.window;
    await w.setMinSize(min.width, min.height);
    await w.setSize(frame.width, frame.height);
    await w.setPosition(frame.x, frame.y);
    await this.top(onTop);
  }

  private async top(on: boolean) {
    await this.deps.window.setAlwaysOnTop(on);
    if (on) this.deps.onTop?.();
  }

  private async step<T>(what: string, fn: () => Promise<T>): Promise<T | null> {
    try {
      return await fn();
    } catch (e) {
      this.deps.log(`notepad: ${what} failed:`, e);
      return null;
    }
  }

  private async run(active: boolean, split: boolean) {
    const w = this.deps.window;
    if (active && this.saved === null) {
      await this.step('show', () => w.show());
      const monitor = await this.step('monitor', () => w.currentMonitor());
      if (!monitor) {
        await this.step('above others', () => this.top(true));
      } else {
        const scale = monitor.scaleFactor || 1;
        await this.step('strip', async () => {
          const [at, size] = await Promise.all([w.outerPosition(), w.outerSize()]);
          this.saved = toLogical({ x: at.x, y: at.y, width: size.width, height: size.height }, scale);
          const area = toLogical({ ...monitor.workArea.position, ...monitor.workArea.size }, scale);
          await this.apply(stripFrame(area), { width: STRIP_WIDTH, height: STRIP_MIN_HEIGHT }, true);
        });
      }
      const askSplit = split && !this.splitAsked;
      if (askSplit) this.splitAsked = true;
      const rect = await this.step('place_notepad', () => this.deps.invoke<Rect | null>('place_notepad', { split: askSplit, width: STRIP_WIDTH }));
      if (rect && typeof rect.x === 'number') {
        await this.step('strip beside the call', () => this.apply(stripFrame(rect), { width: STRIP_WIDTH, height: STRIP_MIN_HEIGHT }, true));
      }
      return;
    }
    if (!active && this.saved !== null) {
      const back = this.saved;
      this.saved = null;
      await this.step('restore', () => this.apply(back, NORMAL_MIN, false));
      return;
    }
    await this.step('above others', () => this.top(active));
  }
}
