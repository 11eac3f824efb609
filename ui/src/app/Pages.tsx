// The content area: the page of the sidebar entry chosen.
import { Suspense, lazy } from 'react';

import { DictationPage } from '../dictation/DictationPage';
import { DictionaryPage } from '../dictation/DictionaryPage';
import { KnowledgePage } from '../knowledge/KnowledgePage';
import { MeetingsPage } from '../meetings/MeetingsPage';
import { useFrame } from './frame';

const TodosPage = lazy(() => import('../todos/TodosPage'));

export function Pages() {
  const { page } = useFrame();
  switch (page) {
    case 'dictation':
      return <DictationPage />;
    case 'knowledge':
      return <KnowledgePage />;
    case 'todos':
      return (
        <Suspense fallback={null}>
          <TodosPage />
        </Suspense>
      );
    case 'dictionary':
      return <DictionaryPage />;
    default:
      return <MeetingsPage />;
  }
}
