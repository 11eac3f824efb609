import { PageFrame } from '../common/PageFrame';

export function MeetingsPage() {
  return <PageFrame id="notes" title="Meetings" />;
}
