// The settings dialog: the tab list on the left, the chosen page on the right. It opens over a
// dimmed window; Escape, a click outside and the close button close it, and focus goes back to
// where it was (or to the sidebar's Settings entry). Shortcuts is a sheet over the dialog:
// closing it closes only the sheet and goes back to the page shown before it (General when the
// dialog opened on it), so the dialog never stays on a page that hides the others.
import { Suspense, lazy, useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';

import { useFrame } from '../app/frame';
import { useFlag } from '../app/flags';
import { useNotices } from '../common/notices';
import { makeIcon } from '../pieces/icons';
import { app, invoke } from '../shell';
import { useUpdates } from '../updates/Updates';
import { LINK } from './controls';
import { AccountPage, PrivacyPage } from './AccountPrivacy';
import { AiAppsPage } from './AiApps';
import { DictationSettings, LiveAnswersSettings, TodosSettings } from './MorePages';
import { GeneralPage, MeetingsSettings, SystemPage } from './Pages';
import { shownTab } from './rules';

const ShortcutSheet = lazy(() => import('../overlays/ShortcutSheet'));

export const MAKER_ADDRESS = 'larkwell.app';
export const LICENCES_URL = 'https://larkwell.app/quill/licences';

const icon = (d: string[], name: string) => makeIcon(d, name);
const TABS: { group: string; tabs: { name: string; Icon: ReturnType<typeof makeIcon> }[] }[] = [
  {
    group: 'SETTINGS',
    tabs: [
      { name: 'General', Icon: icon(['M12 9a3 3 0 100 6 3 3 0 000-6z', 'M4 12h2', 'M18 12h2', 'M12 4v2', 'M12 18v2'], 'GearIcon') },
      { name: 'System', Icon: icon(['M4 5h16v11H4z', 'M9 20h6', 'M12 16v4'], 'MonitorIcon') },
      { name: 'Meetings', Icon: icon(['M4 7h11v10H4z', 'M15 10l5-3v10l-5-3'], 'MeetingsIcon') },
      { name: 'Dictation', Icon: icon(['M12 4a3 3 0 013 3v5a3 3 0 01-6 0V7a3 3 0 013-3z', 'M6 11a6 6 0 0012 0', 'M12 17v3'], 'MicIcon') },
      { name: 'Live Answers', Icon: icon(['M13 3L5 14h6l-1 7 8-11h-6z'], 'BoltIcon') },
      { name: 'To-dos', Icon: icon(['M5 12l4 4 10-10'], 'CheckIcon') },
      { name: 'AI apps', Icon: icon(['M9 3v5', 'M15 3v5', 'M6 8h12v3a6 6 0 01-12 0z', 'M12 17v4'], 'PlugIcon') },
      { name: 'Shortcuts', Icon: icon(['M3 7h18v10H3z', 'M7 11h1', 'M11 11h1', 'M15 11h1', 'M8 14h8'], 'KeyboardIcon') },
    ],
  },
  {
    group: 'ACCOUNT',
    tabs: [
      { name: 'Account', Icon: icon(['M12 12a4 4 0 100-8 4 4 0 000 8z', 'M4 21a8 8 0 0116 0'], 'AccountIcon') },
      { name: 'Privacy', Icon: icon(['M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z'], 'ShieldIcon') },
    ],
  },
];

function page(tab: string, closeSheet: () => void): ReactNode {
  switch (tab) {
    case 'System':
      return <SystemPage />;
    case 'Meetings':
      return <MeetingsSettings />;
    case 'Dictation':
      return <DictationSettings />;
    case 'Live Answers':
      return <LiveAnswersSettings />;
    case 'To-dos':
      return <TodosSettings />;
    case 'AI apps':
      return <AiAppsPage />;
    case 'Account':
      return <AccountPage />;
    case 'Privacy':
      return <PrivacyPage />;
    case 'Shortcuts':
      return (
        <Suspense fallback={null}>
          <ShortcutSheet onClose={closeSheet} />
        </Suspense>
      );
    default:
      return <GeneralPage />;
  }
}

function Licences() {
  const notices = useNotices();
  return (
    <div className="flex flex-col items-start gap-3 text-sm">
      <p>
        Quill runs speech and language models on your device and uses open-source software, each under its own licence. See the full
        credits and licence texts.
      </p>
      <button
        type="button"
        className={LINK}
        onClick={() =>
          invoke('open_url', { url: LICENCES_URL }).catch(() => notices.show({ text: "Couldn't open it", kind: 'error', durationMs: 8_000 }))
        }
      >
        View licences
      </button>
    </div>
  );
}

export function SettingsDialog() {
  const frame = useFrame();
  const answers = useFlag('answers');
  const tab = shownTab(frame.settingsDialog.tab, answers);
  const [licences, setLicences] = useState(false);
  const [version, setVersion] = useState<string | null>(null);
  const { unavailable: updatesUnavailable } = useUpdates();
  const box = useRef<HTMLDivElement>(null);
  const before = useRef<Element | null>(null);
  // The page under the shortcut sheet.
  const under = useRef(tab === 'Shortcuts' ? 'General' : tab);
  if (tab !== 'Shortcuts') under.current = tab;
  const { openSettings } = frame;
  const closeSheet = useCallback(() => {
    openSettings(under.current);
    box.current?.focus();
  }, [openSettings]);

  useLayoutEffect(() => {
    before.current = document.activeElement;
    box.current?.focus();
    return () => {
      const back = before.current;
      if (back instanceof HTMLElement && back.isConnected && back !== document.body) back.focus();
      else document.querySelector<HTMLElement>('[data-sidebar-settings]')?.focus();
    };
  }, []);
  useEffect(() => {
    app.version().then(setVersion, () => setVersion(null));
  }, []);

  const close = (reason: 'backdrop' | 'escape' | 'close') => {
    void reason;
    frame.closeSettings();
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      // The shortcut sheet handles its own Escape while it records.
      if (e.key === 'Escape' && !e.defaultPrevented) close('escape');
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  return (
    <div
      className="fixed inset-0 z-30 flex items-center justify-center bg-black/40"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) close('backdrop');
      }}
    >
      <div
        ref={box}
        tabIndex={-1}
        role="dialog"
        aria-modal="true"
        aria-label="Settings"
        data-testid="settings-dialog"
        data-tab={licences ? 'Licences' : tab}
        className="flex h-[86vh] w-[860px] max-w-[94vw] overflow-hidden rounded-xl bg-white shadow-2xl outline-none"
      >
        <nav className="flex w-52 shrink-0 flex-col gap-1 overflow-y-auto border-r border-zinc-200 bg-zinc-50 p-3 text-sm">
          {TABS.map((g) => (
            <div key={g.group} className="flex flex-col gap-0.5 pb-2">
              <span className="px-2 pb-1 pt-2 text-[11px] font-semibold text-zinc-500">{g.group}</span>
              <div role="tablist" aria-orientation="vertical" aria-label={g.group} className="flex flex-col gap-0.5">
                {g.tabs
                  .filter((t) => t.name !== 'Live Answers' || answers)
                  .map((t) => (
                    <button
                      key={t.name}
                      type="button"
                      role="tab"
                      aria-selected={!licences && tab === t.name}
                      className={`flex items-center gap-2 rounded-md px-2 py-1.5 text-left ${!licences && tab === t.name ? 'bg-zinc-200 font-medium' : 'hover:bg-zinc-100'}`}
                      onClick={() => {
                        setLicences(false);
                        frame.openSettings(t.name);
                      }}
                    >
                      <t.Icon />
                      {t.name}
                    </button>
                  ))}
              </div>
            </div>
          ))}
          <div className="mt-auto flex flex-col items-start gap-1 px-2 text-xs text-zinc-600">
            <button type="button" className={LINK} onClick={() => frame.feedbackAction()}>
              Send feedback
            </button>
            <button type="button" className={LINK} onClick={() => setLicences(true)}>
              Licences
            </button>
            {version && <span>Quill v{version}</span>}
            {updatesUnavailable && <span data-testid="updates-unavailable">{updatesUnavailable}</span>}
            <span>{MAKER_ADDRESS}</span>
          </div>
        </nav>
        <div className="flex min-w-0 flex-1 flex-col">
          <header className="flex items-center justify-between border-b border-zinc-200 px-6 py-3">
            <h2 className="text-lg font-semibold">{licences ? 'Licences' : tab}</h2>
            <button type="button" aria-label="Close settings" className="text-xl text-zinc-500 hover:text-zinc-900" onClick={() => close('close')}>
              ×
            </button>
          </header>
          <div className="flex-1 overflow-y-auto px-6 py-2" data-testid="settings-page">
            {licences ? <Licences /> : page(tab, closeSheet)}
          </div>
        </div>
      </div>
    </div>
  );
}
