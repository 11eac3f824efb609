// What a window shows in place of a view that failed, and what the core's log gets about it
// (log_render_error). Drawn with the page's own DOM, so a window whose view library never loaded
// (or one drawn without it, the voice bar) shows it too.
import { invoke } from '../shell';
import type { RenderErrorReport } from './renderError';

export const RENDER_ERROR_TEXT = 'Something went wrong on this page.';
export const RENDER_ERROR_CLASS =
  'flex h-full min-h-10 w-full items-center justify-center gap-3 bg-white px-3 text-sm text-zinc-800';
export const RELOAD_CLASS = 'rounded border border-zinc-300 px-2 py-0.5 hover:bg-zinc-100';

export function sendRenderError(report: RenderErrorReport): void {
  invoke('log_render_error', { message: report.message, stack: report.stack }).catch(() => {});
}

// The notice with its Reload button, in place of whatever `root` held.
export function showRenderError(root: HTMLElement): void {
  const notice = document.createElement('div');
  notice.setAttribute('role', 'alert');
  notice.dataset.testid = 'render-error';
  notice.className = RENDER_ERROR_CLASS;
  const text = document.createElement('span');
  text.textContent = RENDER_ERROR_TEXT;
  const reload = document.createElement('button');
  reload.type = 'button';
  reload.className = RELOAD_CLASS;
  reload.textContent = 'Reload';
  reload.addEventListener('click', () => window.location.reload());
  notice.append(text, reload);
  root.replaceChildren(notice);
}
