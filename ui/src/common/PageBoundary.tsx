// The root of every window's page: a render error anywhere below it shows a short message with a
// Reload button in place of an empty page, and the error goes to the core's log
// (log_render_error).
import { Component, type ErrorInfo, type ReactNode } from 'react';

import { type RenderErrorReport, renderErrorReport } from './renderError';
import { RELOAD_CLASS, RENDER_ERROR_CLASS, RENDER_ERROR_TEXT, sendRenderError } from './renderErrorNotice';

export { RENDER_ERROR_TEXT, sendRenderError };

export function RenderErrorNotice() {
  return (
    <div role="alert" data-testid="render-error" className={RENDER_ERROR_CLASS}>
      <span>{RENDER_ERROR_TEXT}</span>
      <button type="button" className={RELOAD_CLASS} onClick={() => window.location.reload()}>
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
