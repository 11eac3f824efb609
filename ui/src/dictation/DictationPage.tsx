import { PageFrame } from '../common/PageFrame';

export function DictationPage() {
  return <PageFrame id="dictation" title="Dictation" />;
}
