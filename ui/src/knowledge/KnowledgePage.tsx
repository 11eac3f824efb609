import { PageFrame } from '../common/PageFrame';

export function KnowledgePage() {
  return <PageFrame id="knowledge" title="Knowledge" />;
}
