import { PageFrame } from '../common/PageFrame';

export function DictionaryPage() {
  return <PageFrame id="dictionary" title="Dictionary & snippets" />;
}
