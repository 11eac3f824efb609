// What a page tells the core's log about a render error: the error's first line and the names of
// the components it was thrown under, innermost first. Never props, state or the page's text:
// the component stack is cut down to names (no addresses, no file paths), and the message to
// its first line.

export const MESSAGE_CHARS = 300;
export const MAX_COMPONENTS = 40;

export interface RenderErrorReport {
  message: string;
  stack: string;
}

function firstLine(text: string): string {
  const line = text.split(/\r\n|\r|\n/, 1)[0] ?? '';
  return Array.from(line).slice(0, MESSAGE_CHARS).join('');
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return firstLine(error.message ? `${error.name}: ${error.message}` : error.name);
  if (typeof error === 'string') return firstLine(error);
  return firstLine(Object.prototype.toString.call(error));
}

// A component stack as React writes it, one frame a line: "    at Name (address)" in V8,
// "Name@address" in JavaScriptCore (host components as "    at div (<anonymous>)" and
// "div@unknown:0:0"). A line that is no such frame gives no name.
export function componentNames(componentStack: string | null | undefined): string[] {
  const names: string[] = [];
  for (const raw of (componentStack ?? '').split('\n')) {
    const line = raw.trim();
    const name = (/^at ([^\s(]+)/.exec(line) ?? /^([^\s@]+)@/.exec(line))?.[1];
    if (name && /^[\w$.<>-]+$/.test(name)) names.push(name);
    if (names.length === MAX_COMPONENTS) break;
  }
  return names;
}

export function renderErrorReport(error: unknown, componentStack: string | null | undefined): RenderErrorReport {
  return { message: messageOf(error), stack: componentNames(componentStack).join(' < ') };
}
