import { PageFrame } from '../common/PageFrame';

export function TodosPage() {
  return <PageFrame id="todos" title="To-dos" />;
}
