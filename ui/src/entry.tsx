// The page of every window: picks the root view by the window's label and loads only the
// pieces that view needs, together with the core's locale tag. The root view sits under the
// page's error boundary, so no window is ever left blank. The main window reports its first
// paint and quits on Ctrl+Q. While the window is hidden the page's animations are paused.
import { StrictMode, type ComponentType } from 'react';
import { createRoot } from 'react-dom/client';

import './index.css';
import { loadAppLocale } from './common/locale';
import { PageBoundary, RenderErrorNotice, sendRenderError } from './common/PageBoundary';
import { renderErrorReport } from './common/renderError';
import { installQuitKey } from './app/quit';
import { markWhileHidden } from './common/shown';
import { currentLabel, invoke } from './shell';

type RootModule = { default: ComponentType };

const ROOTS: Record<string, () => Promise<RootModule>> = {
  voicebar: () => import('./overlays/VoiceBar'),
  callbanner: () => import('./overlays/CallBanner'),
  quicktodo: () => import('./overlays/QuickTodo'),
  polishchanges: () => import('./overlays/PolishChanges'),
};

async function start() {
  const label = currentLabel();
  markWhileHidden(document.documentElement);
  // Ctrl+Q works from the start, on the loading screen and on an error notice too.
  if (label === 'main') installQuitKey();
  const load = ROOTS[label] ?? (() => import('./app/App'));
  const root = createRoot(document.getElementById('root')!);
  let Root: ComponentType;
  try {
    [{ default: Root }] = await Promise.all([load(), loadAppLocale(() => invoke('system_locale'))]);
  } catch (e) {
    // The view's own code didn't load: the same notice as for a render error.
    sendRenderError(renderErrorReport(e, null));
    root.render(<RenderErrorNotice />);
    return;
  }
  root.render(
    <StrictMode>
      <PageBoundary>
        <Root />
      </PageBoundary>
    </StrictMode>,
  );
  if (label === 'main') {
    // Two frames: the first one that shows the rendered view.
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        invoke('log_startup', { step: 'first paint', ms: Math.round(performance.now()) }).catch(
          () => {},
        );
      }),
    );
  }
}

void start();
