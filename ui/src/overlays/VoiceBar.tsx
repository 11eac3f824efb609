// The voice bar's root view: for now it takes the main window's configuration (the keys it
// names and whether notes stay on this computer); its states arrive with dictation.
import { useEffect, useState } from 'react';

import { APP_NAME } from '../pieces/appName';
import { makeIcon } from '../pieces/icons';
import {
  VOICE_BAR_CONFIG_EVENT,
  VOICE_BAR_READY_EVENT,
  type VoiceBarConfigPayload,
  readVoiceBarConfig,
} from '../pieces/voiceBar';
import { CloseIcon } from '../pieces/x';
import { emit, listen } from '../shell';

const MicIcon = makeIcon(['M12 4a3 3 0 013 3v5a3 3 0 01-6 0V7a3 3 0 013-3z', 'M5 11a7 7 0 0014 0', 'M12 18v3'], 'MicIcon');

export default function VoiceBar() {
  const [config, setConfig] = useState<VoiceBarConfigPayload>(() => readVoiceBarConfig(null));
  useEffect(() => {
    let live = true;
    const stop = listen(VOICE_BAR_CONFIG_EVENT, (e) => setConfig(readVoiceBarConfig(e.payload)));
    void stop.then(() => {
      if (live) emit(VOICE_BAR_READY_EVENT).catch(() => {});
    });
    return () => {
      live = false;
      void stop.then((f) => f());
    };
  }, []);
  return (
    <div className="flex h-full items-center gap-3 rounded-full bg-zinc-900/90 px-4 text-[13px] text-zinc-100">
      <MicIcon size={16} />
      <span data-testid="voice-bar-keys">
        {config.keys.dictate ? `Hold ${config.keys.dictate} to dictate` : `${APP_NAME} is ready`}
      </span>
      {config.keys.start && <span className="text-zinc-400">{config.keys.start} starts a meeting</span>}
      {config.local && <span data-testid="voice-bar-local" className="text-emerald-300">On this computer</span>}
      <CloseIcon size={12} className="ml-auto text-zinc-500" />
    </div>
  );
}
