// The call banner's root view: a card offering to take notes for a call that just started. It
// shows the payload the main window sends through the core and reports the button pressed.
import { useEffect, useState } from 'react';

import { makeIcon } from '../pieces/icons';
import { ChevronIcon } from '../pieces/cloudPrivacy';
import { emit, listen } from '../shell';
import { CARD_CLASS, CARD_STYLE } from './card';
import { useOverlayReady } from './ready';

interface Banner {
  app: string;
  keys: string;
  answers: boolean;
}

const PhoneIcon = makeIcon(
  ['M5 4h4l2 5-2.5 1.5a11 11 0 005 5L15 13l5 2v4a2 2 0 01-2 2A16 16 0 013 6a2 2 0 012-2'],
  'PhoneIcon',
);

function bannerOf(payload: unknown): Banner | null {
  if (!payload || typeof payload !== 'object') return null;
  const p = payload as Record<string, unknown>;
  return {
    app: typeof p.app === 'string' ? p.app : '',
    keys: typeof p.keys === 'string' ? p.keys : '',
    answers: p.answers === true,
  };
}

const act = (action: string) => void emit('call-banner-action', action).catch(() => {});

export default function CallBanner() {
  const [banner, setBanner] = useState<Banner | null>(null);
  const [more, setMore] = useState(false);
  const [listening, setListening] = useState(false);
  useEffect(() => {
    const stop = listen('call-banner', (e) => {
      const b = bannerOf(e.payload);
      if (!b) return;
      setBanner(b);
      setMore(false);
    });
    void stop.then(() => setListening(true));
    return () => void stop.then((f) => f());
  }, []);
  useOverlayReady(listening);
  if (!banner) return null;
  const button = 'h-8 rounded-lg px-3 text-[13px] font-medium';
  return (
    <div className="p-4">
      <div
        data-testid="call-banner"
        className={`w-[360px] p-4 ${CARD_CLASS}`}
        style={CARD_STYLE}
      >
        <div className="flex items-center gap-2">
          <span className="flex h-7 w-7 shrink-0 items-center justify-center rounded-lg bg-blue-50 text-blue-600">
            <PhoneIcon size={16} />
          </span>
          <span data-testid="call-banner-title" className="min-w-0 flex-1 truncate text-[14px] font-semibold">
            {`${banner.app} call started`}
          </span>
          <button
            type="button"
            title="More options"
            aria-label="More options"
            aria-expanded={more}
            data-testid="call-banner-more"
            className="flex h-7 w-7 items-center justify-center rounded-lg text-zinc-500 hover:bg-zinc-100"
            onClick={() => setMore((m) => !m)}
          >
            <ChevronIcon size={14} style={{ transform: more ? 'rotate(-90deg)' : 'rotate(90deg)' }} />
          </button>
        </div>
        {more ? (
          <div className="mt-3 flex gap-2">
            <button type="button" className={`${button} flex-1 bg-zinc-100 hover:bg-zinc-200`} onClick={() => act('not-today')}>
              Not today
            </button>
            <button type="button" className={`${button} flex-1 bg-zinc-100 hover:bg-zinc-200`} onClick={() => act('mute')}>
              Don't ask for this app
            </button>
          </div>
        ) : (
          <>
            <div className="mt-3 flex gap-2">
              <button
                type="button"
                className={`${button} flex flex-1 items-center justify-center bg-blue-600 text-white hover:bg-blue-700`}
                onClick={() => act('take-notes')}
              >
                Take notes
                {banner.keys && (
                  <span data-testid="call-banner-keys" className="ml-2 text-[12px] font-normal opacity-80">
                    {banner.keys}
                  </span>
                )}
              </button>
              <button type="button" className={`${button} bg-zinc-100 hover:bg-zinc-200`} onClick={() => act('not-now')}>
                Not now
              </button>
            </div>
            {banner.answers && (
              <button
                type="button"
                className={`${button} mt-2 w-full border border-blue-600 text-blue-700 hover:bg-blue-50`}
                onClick={() => act('take-notes-answers')}
              >
                Live Answers
              </button>
            )}
          </>
        )}
      </div>
    </div>
  );
}
