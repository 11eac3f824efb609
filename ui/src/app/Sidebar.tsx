// The sidebar: the mark and collapse button, the page entries, the shortcuts box, Cloud, the
// settings, the account and, last, Quit. 232 px wide, 64 px collapsed (icons only, labels as
// tooltips).
import { displayForm } from '../common/combo';
import { useVoiceState, voicePlaces } from '../common/voiceState';
import { APP_NAME } from '../pieces/appName';
import { CLOUD_OFF_TOOLTIP } from '../pieces/cloudPrivacy';
import { makeIcon } from '../pieces/icons';
import { useTodoBadge } from '../todos/todoState';
import { ProjectsSidebar } from '../projects/ProjectsSidebar';
import { type PageId, useFrame } from './frame';
import { QUIT_LABEL, quitApp } from './quit';
import { windowKey } from './windowKeys';
import { SidebarGuides, UpdateButton } from '../onboarding/SidebarGuides';

const ICONS = {
  notes: makeIcon(['M4 5h16v14H4z', 'M8 9h8', 'M8 13h5'], 'MeetingsIcon'),
  todos: makeIcon(['M5 7l2 2 4-4', 'M13 8h6', 'M5 15l2 2 4-4', 'M13 16h6'], 'TodosIcon'),
  dictation: makeIcon(['M12 4a3 3 0 013 3v5a3 3 0 01-6 0V7a3 3 0 013-3z', 'M5 11a7 7 0 0014 0'], 'DictationIcon'),
  knowledge: makeIcon(['M5 4h10l4 4v12H5z', 'M15 4v4h4'], 'KnowledgeIcon'),
  dictionary: makeIcon(['M6 4h12v16H6z', 'M9 8h6', 'M9 12h6'], 'DictionaryIcon'),
};
const SettingsIcon = makeIcon(['M12 9a3 3 0 100 6 3 3 0 000-6z', 'M4 12h2', 'M18 12h2', 'M12 4v2', 'M12 18v2'], 'SettingsIcon');
const CollapseIcon = makeIcon(['M4 5h16v14H4z', 'M9 5v14'], 'CollapseIcon');
const QuitIcon = makeIcon(['M12 4v8', 'M7.5 7a7 7 0 109 0'], 'QuitIcon');
const QUIT_KEYS = displayForm(windowKey('quit').combination);

const ENTRIES: { id: PageId; label: string }[] = [
  { id: 'notes', label: 'Meetings' },
  { id: 'todos', label: 'To-dos' },
  { id: 'dictation', label: 'Dictation' },
  { id: 'knowledge', label: 'Knowledge' },
  { id: 'dictionary', label: 'Dictionary & snippets' },
];

export default function Sidebar() {
  const frame = useFrame();
  const { settings } = frame;
  const collapsed = settings.sidebarCollapsed;
  const todoBadge = useTodoBadge();
  const voice = useVoiceState();
  const account = voicePlaces(voice, frame.auth.authenticated).sidebar;
  const badge = todoBadge.due;
  const collapseLabel = collapsed ? 'Expand sidebar' : 'Collapse sidebar';
  const keys: [string, string | undefined][] = [
    ['Dictate', settings.voiceShortcuts.dictate],
    ['Start meeting', settings.shortcuts.recordNotes],
    ['Quick voice note', settings.shortcuts.quickNote],
  ];
  const item =
    'flex w-full items-center gap-3 rounded-lg px-3 py-1.5 text-left text-[13px] hover:bg-zinc-200/70';
  return (
    <nav
      aria-label="Sidebar"
      data-collapsed={collapsed}
      className="flex shrink-0 flex-col gap-1 overflow-y-auto border-r border-zinc-200 bg-zinc-100/80 p-3"
      style={{ width: collapsed ? 64 : 232 }}
    >
      <div className={`mb-2 flex items-center gap-2 px-1 ${collapsed ? 'flex-col' : ''}`}>
        <img src="/app-icon.png" alt="" width={24} height={24} />
        {!collapsed && <span className="font-semibold">{APP_NAME}</span>}
        <button
          type="button"
          aria-label={collapseLabel}
          title={`${collapseLabel} (${displayForm(windowKey('sidebar').combination)})`}
          className={`rounded p-1 text-zinc-500 hover:bg-zinc-200 ${collapsed ? '' : 'ml-auto'}`}
          onClick={() => void frame.updateSetting('sidebarCollapsed', !collapsed)}
        >
          <CollapseIcon />
        </button>
      </div>
      {ENTRIES.map(({ id, label }) => {
        const Icon = ICONS[id];
        const current = frame.page === id && frame.openProject === null;
        return (
          <button
            key={id}
            type="button"
            data-tour={id}
            aria-current={current ? 'page' : undefined}
            title={collapsed ? label : undefined}
            className={`${item} ${current ? 'bg-white font-medium shadow-sm' : ''}`}
            onClick={() => frame.openPage(id)}
          >
            <Icon />
            {!collapsed && <span>{label}</span>}
            {id === 'todos' && badge > 0 && (
              <span
                data-testid="todos-badge"
                className={`rounded-full bg-red-500 px-1.5 text-[11px] font-medium text-white ${collapsed ? '' : 'ml-auto'}`}
              >
                {badge}
              </span>
            )}
          </button>
        );
      })}
      <ProjectsSidebar />
      <div className="flex-1" />
      {!collapsed && (
        <div data-testid="shortcuts-box" className="rounded-lg bg-white/60 p-2 text-[12px] text-zinc-600">
          <div className="mb-1 font-medium text-zinc-700">Shortcuts</div>
          {keys
            .filter(([, k]) => k)
            .map(([label, k]) => (
              <div key={label} className="flex justify-between">
                <span>{label}</span>
                <kbd className="font-sans">{displayForm(k ?? '')}</kbd>
              </div>
            ))}
        </div>
      )}
      {!collapsed && <SidebarGuides className={item} />}
      {!settings.cloudEnabled && (
        <button type="button" title={CLOUD_OFF_TOOLTIP} className={item} onClick={() => frame.openSettings('General')}>
          {!collapsed ? 'Cloud disabled' : '☁'}
        </button>
      )}
      <button
        type="button"
        data-tour="settings"
        data-sidebar-settings
        className={item}
        title={collapsed ? 'Settings' : undefined}
        onClick={() => frame.openSettings()}
      >
        <SettingsIcon />
        {!collapsed && <span>Settings</span>}
      </button>
      <UpdateButton className={item} collapsed={collapsed} />
      {frame.auth.authenticated ? (
        <details className="px-3 text-[12px] text-zinc-600">
          <summary className="cursor-pointer truncate">{frame.auth.email ?? 'Account'}</summary>
          <button
            type="button"
            className="mt-1 hover:underline"
            onClick={() => void frame.signOut().catch((e) => console.warn('sign out failed:', e))}
          >
            Sign out
          </button>
        </details>
      ) : account?.kind === 'why' ? (
        // Signing in couldn't make voice work here: the sidebar says why instead of offering it.
        <p data-sidebar-voice className="px-3 text-[12px] text-zinc-500" title={account.text}>
          {!collapsed ? account.text : '!'}
        </p>
      ) : account?.kind === 'retry' ? (
        // Voice failed and can be tried again: why, with Retry, and the sign-in it also needs.
        <>
          <p data-sidebar-voice className="px-3 text-[12px] text-zinc-500" title={account.text}>
            {!collapsed && account.text}
            <button type="button" className={collapsed ? 'underline' : 'ml-1 underline'} onClick={voice.retry}>
              Retry
            </button>
          </p>
          <button type="button" className={item} onClick={() => frame.askForSignIn('dictation')}>
            {!collapsed ? account.label : '→'}
          </button>
        </>
      ) : (
        <button type="button" className={item} onClick={() => frame.askForSignIn('dictation')}>
          {!collapsed ? 'Sign in to dictate' : '→'}
        </button>
      )}
      {/* Without a tray icon (a desktop with no tray host) this is the way to quit. */}
      <button
        type="button"
        data-sidebar-quit
        className={item}
        title={collapsed ? `${QUIT_LABEL} (${QUIT_KEYS})` : QUIT_KEYS}
        aria-label={QUIT_LABEL}
        onClick={quitApp}
      >
        <QuitIcon />
        {!collapsed && <span>{QUIT_LABEL}</span>}
      </button>
    </nav>
  );
}
