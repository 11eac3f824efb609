// Files dragged over and dropped on the window. The shell sends these events with the native
// paths of a drop (a page cannot read them itself); those paths are the only ones the core's
// import accepts besides the file dialog's.
export const DRAG_ENTER_EVENT = 'drag://enter';
export const DRAG_OVER_EVENT = 'drag://over';
export const DRAG_LEAVE_EVENT = 'drag://leave';
export const DRAG_DROP_EVENT = 'drag://drop';

export interface DropPayload {
  paths: string[];
}
