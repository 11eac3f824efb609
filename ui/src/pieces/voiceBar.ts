// What the voice bar and the main window share: the bar's configuration event and its shape.
export const VOICE_BAR_CONFIG_EVENT = 'voice-bar-config';
export const VOICE_BAR_READY_EVENT = 'voice-bar-ready';

export interface VoiceBarConfigPayload {
  keys: { dictate: string; start: string };
  local: boolean;
}

export function readVoiceBarConfig(payload: unknown): VoiceBarConfigPayload {
  const p = (payload ?? {}) as Partial<VoiceBarConfigPayload>;
  const keys = (p.keys ?? {}) as Partial<VoiceBarConfigPayload['keys']>;
  return {
    keys: {
      dictate: typeof keys.dictate === 'string' ? keys.dictate : '',
      start: typeof keys.start === 'string' ? keys.start : '',
    },
    local: p.local === true,
  };
}
