// The root of every window drawn with the view library (the main window and the overlays but the
// voice bar): renders the root view that the entry picked, once its piece and the core's locale
// tag are in. The root view sits under the page's error
// boundary, so no window is ever left blank. The main window quits on Ctrl+Q.
import { StrictMode, type ComponentType } from 'react';
import { createRoot } from 'react-dom/client';

import { installQuitKey } from './app/quit';
import { loadAppLocale } from './common/locale';
import { PageBoundary } from './common/PageBoundary';

export type RootModule = { default: ComponentType };

// Renders the root view of `label`, whose piece is on its way in `root`, into `element`, with the
// locale tag the core answers in `locale`.
export async function start(
  label: string,
  root: Promise<RootModule>,
  locale: Promise<unknown>,
  element: HTMLElement,
  failed: (error: unknown) => void,
) {
  // Ctrl+Q works from the start, on the loading screen and on an error notice too.
  if (label === 'main') installQuitKey();
  let Root: ComponentType;
  try {
    [{ default: Root }] = await Promise.all([root, loadAppLocale(() => locale)]);
  } catch (e) {
    // The view's own code didn't load: the same notice as for a render error.
    failed(e);
    return;
  }
  createRoot(element).render(
    <StrictMode>
      <PageBoundary>
        <Root />
      </PageBoundary>
    </StrictMode>,
  );
}
