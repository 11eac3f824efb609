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
