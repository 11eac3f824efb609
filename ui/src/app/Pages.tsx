// The content area: the page of the sidebar entry chosen.
import { DictationPage } from '../dictation/DictationPage';
import { DictionaryPage } from '../dictation/DictionaryPage';
import { KnowledgePage } from '../knowledge/KnowledgePage';
import { MeetingsPage } from '../meetings/MeetingsPage';
import { TodosPage } from '../todos/TodosPage';
import { useFrame } from './frame';

export function Pages() {
  const { page } = useFrame();
  switch (page) {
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
