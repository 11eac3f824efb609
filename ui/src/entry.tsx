// The page of every window: picks the root view by the window's label and loads only the
// pieces that view needs. The main window reports its first paint.
import { StrictMode, type ComponentType } from 'react';
import { createRoot } from 'react-dom/client';

import './index.css';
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
  const load = ROOTS[label] ?? (() => import('./app/App'));
  const { default: Root } = await load();
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <Root />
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
