// The page of every window: picks its root view by the window's label. The voice bar, shown all
// day, is drawn with the page's own DOM and loads nothing else; every other window loads its root
// view's piece and, beside it, the view library's root (reactRoot). A view whose code fails to
// load or to start shows the error notice, and the core's log gets the error. While the window is
// hidden the page's animations are paused.
import './index.css';
import { renderErrorReport } from './common/renderError';
import { sendRenderError, showRenderError } from './common/renderErrorNotice';
import { markWhileHidden } from './common/shown';
import { keepEarlyKeys } from './overlays/earlyKeys';
import { loadingScreenMarkup } from './pieces/loadingScreen';
import type { RootModule } from './reactRoot';
import { currentLabel, invoke } from './shell';

// The root views drawn with the view library; any other label is the main window's.
const ROOTS: Record<string, () => Promise<RootModule>> = {
  callbanner: () => import('./overlays/CallBanner'),
  quicktodo: () => import('./overlays/QuickTodo'),
  polishchanges: () => import('./overlays/PolishChanges'),
};

function start() {
  const label = currentLabel();
  markWhileHidden(document.documentElement);
  // The quick to-do box has the focus before its view is in: what is typed meanwhile is kept.
  if (label === 'quicktodo') keepEarlyKeys();
  const root = document.getElementById('root')!;
  const failed = (e: unknown) => {
    sendRenderError(renderErrorReport(e, null));
    showRenderError(root);
  };
  if (label === 'voicebar') {
    import('./overlays/VoiceBar').then((m) => void m.mount(root, failed), failed);
    return;
  }
  // The main window's first frame shows its loading screen, drawn here before anything else
  // arrives (the view library's loading view takes its place with the same screen). Its code is
  // asked for once that frame is out: read while the page waits for its first frame, the view
  // library and the window's view held that frame up by as long as they took to compile.
  if (label === 'main') {
    root.innerHTML = loadingScreenMarkup();
    afterFirstFrame(() => {
      invoke('log_startup', { step: 'first paint', ms: Math.round(performance.now()) }).catch(() => {});
      loadView(label, root, failed);
    });
    return;
  }
  loadView(label, root, failed);
}

// Runs `then` once, when the page's first frame has been drawn: two animation frames on, or when
// the page reports its first contentful paint, whichever comes first. A page hidden before it
// drew (its window closed at once) draws no frames, and its view (which answers the core's
// events whether shown or not) loads at once.
function afterFirstFrame(then: () => void) {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    document.removeEventListener('visibilitychange', onHidden);
    observer?.disconnect();
    then();
  };
  const onHidden = () => {
    if (document.visibilityState === 'hidden') once();
  };
  let observer: PerformanceObserver | null = null;
  if (typeof PerformanceObserver !== 'undefined' && PerformanceObserver.supportedEntryTypes?.includes('paint')) {
    observer = new PerformanceObserver((list) => {
      if (list.getEntries().some((e) => e.name === 'first-contentful-paint')) once();
    });
    observer.observe({ type: 'paint', buffered: true });
  }
  document.addEventListener('visibilitychange', onHidden);
  onHidden();
  requestAnimationFrame(() => requestAnimationFrame(once));
}

function loadView(label: string, root: HTMLElement, failed: (e: unknown) => void) {
  // The root view's piece, the view library's and the core's locale tag come in together.
  const view = (ROOTS[label] ?? (() => import('./app/App')))();
  view.catch(() => {}); // start() reports it
  const locale = invoke('system_locale');
  locale.catch(() => {}); // start() falls back
  // What the view library's root and the main window's root view import is asked for beside
  // them, so the window waits for one round of fetches instead of one per level of imports (the
  // web views keep no cache for preload links, and a piece's imports are otherwise asked for
  // only once the piece has arrived and been read). The size budget checks that this list
  // covers them.
  for (const early of [
    import('react'),
    import('react/jsx-runtime'),
    import('./app/quit'),
    import('./app/windowKeys'),
    import('./common/combo'),
    import('./common/platform'),
    import('./common/locale'),
  ])
    early.catch(() => {}); // the importing piece reports a failure
  import('./reactRoot').then((m) => m.start(label, view, locale, root, failed), failed);
}

start();
