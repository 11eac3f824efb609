// The main window's loading screen, drawn by the page's first script before the view library
// has arrived (so the window shows it as soon as a blank page would show anything) and by the
// view library's loading view after it, the same screen both times.
import { APP_NAME } from './appName';

export function loadingScreenMarkup(): string {
  const dots = [0, 1, 2]
    .map((i) => `<span class="size-1.5 rounded-full bg-zinc-500" style="animation: quill-bounce 1.2s ${i * 0.15}s infinite ease-in-out"></span>`)
    .join('');
  return (
    '<div data-testid="loading" class="flex h-full flex-col items-center justify-center gap-4 bg-zinc-50">' +
    `<img src="/app-icon.png" alt="${APP_NAME}" width="32" height="32">` +
    `<div class="flex gap-1.5">${dots}</div></div>`
  );
}
