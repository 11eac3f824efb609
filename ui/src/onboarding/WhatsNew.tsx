// The one-time What's new card.
import { VoiceStatusLine } from './FirstRun';
import { useVoiceState } from '../common/voiceState';
import { WHATS_NEW } from './whatsNew';

export function WhatsNew({ onSeen }: { onSeen(): void }) {
  const voice = useVoiceState();
  return (
    <section data-testid="whats-new" className="mx-auto flex w-full max-w-xl flex-col gap-3 px-8 py-10">
      <h1 className="text-xl font-semibold">What’s new in Quill 1.0</h1>
      <ul className="flex flex-col gap-2">
        {WHATS_NEW.map(([title, text]) => (
          <li key={title}>
            <div className="font-medium">{title}</div>
            <div className="text-sm text-zinc-600">{text}</div>
          </li>
        ))}
      </ul>
      {voice.status === 'preparing' && <VoiceStatusLine voice={voice} />}
      <div>
        <button type="button" className="rounded-md bg-zinc-900 px-4 py-1.5 text-sm text-white" onClick={onSeen}>
          Got it
        </button>
      </div>
    </section>
  );
}
