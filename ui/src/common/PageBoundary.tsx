// The root of every window's page: a render error anywhere below it shows a short message with a
// Reload button in place of an empty page, and the error goes to the core's log
// (log_render_error).
import { Component, type ErrorInfo, type ReactNode } from 'react';

import { invoke } from '../shell';
import { type RenderErrorReport, renderErrorReport } from './renderError';

export const RENDER_ERROR_TEXT = 'Something went wrong on this page.';

export function sendRenderError(report: RenderErrorReport): void {
  invoke('log_render_error', { message: report.message, stack: report.stack }).catch(() => {});
}

export function RenderErrorNotice() {
  return (
    <div
      role="alert"
      data-testid="render-error"
      className="flex h-full min-h-10 w-full items-center justify-center gap-3 bg-white px-3 text-sm text-zinc-800"
    >
      <span>{RENDER_ERROR_TEXT}</span>
      <button
        type="button"
        className="rounded border border-zinc-300 px-2 py-0.5 hover:bg-zinc-100"
        onClick={() => window.location.reload()}
      >
        Reload
      </button>
    </div>
  );
}

interface Props {
  children?: ReactNode;
  // Where the report goes; the core's log by default.
  report?: (report: RenderErrorReport) => void;
}

interface State {
  failed: boolean;
}

export class PageBoundary extends Component<Props, State> {
  state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    (this.props.report ?? sendRenderError)(renderErrorReport(error, info.componentStack));
  }

  render() {
    return this.state.failed ? <RenderErrorNotice /> : this.props.children;
  }
}
