// The content area: the open project's page, else the page of the sidebar entry chosen. Pages
// other than Meetings load their piece when first opened; until it has come the content area
// goes on showing what it showed, so a switch never leaves it empty.
import { Suspense, useDeferredValue } from 'react';

import { MeetingsPage } from '../meetings/MeetingsPage';
import { useFrame } from './frame';
import { DictationPage, DictionaryPage, KnowledgePage, ProjectPage, TodosPage } from './later';

export function Pages() {
  const { page, openProject } = useFrame();
  // A page whose piece is still on its way suspends only the deferred render; the urgent one
  // keeps what was shown before.
  const shown = useDeferredValue(openProject !== null ? openProject : page);
  return <Suspense fallback={null}>{view(shown)}</Suspense>;
}

function view(shown: string | number) {
  if (typeof shown === 'number') return <ProjectPage id={shown} />;
  switch (shown) {
    case 'dictation':
      return <DictationPage />;
    case 'knowledge':
      return <KnowledgePage />;
    case 'todos':
      return <TodosPage />;
    case 'dictionary':
      return <DictionaryPage />;
    default:
      return <MeetingsPage />;
  }
}
