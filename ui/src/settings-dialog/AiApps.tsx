// AI apps: letting AI desktop applications read meetings and tick off to-dos through Quill's
// MCP server, with one-click adding and the configuration file edit for the advanced way.
import { useCallback, useEffect, useState } from 'react';

import { useFrame } from '../app/frame';
import { copyToClipboard } from '../common/clipboard';
import { useNotices } from '../common/notices';
import { invoke } from '../shell';
import { BUTTON, Section, ToggleRow, errorText } from './controls';
import { AI_APPS_SWITCH, type AiAppStatus, aiAppRow, readAiApps } from './privacy';

interface Added {
  path: string;
  entry: string;
  backup: string | null;
  name: string;
}

export function AiAppsPage() {
  const frame = useFrame();
  const notices = useNotices();
  const on = frame.settings.aiAppsEnabled;
  const [apps, setApps] = useState<AiAppStatus[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<{ app: string; label: string } | null>(null);
  const [opened, setOpened] = useState<Set<string>>(new Set());
  const [added, setAdded] = useState<Added | null>(null);

  const read = useCallback(async () => {
    try {
      setApps(readAiApps(await invoke('ai_apps_status')));
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  }, []);
  useEffect(() => {
    if (!on) return;
    void read();
    const onFocus = () => void read();
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [on, read]);

  // One action at a time; the status is read again after each.
  const act = async (app: AiAppStatus, command: string, label: string, after?: (answer: unknown) => void) => {
    if (busy) return;
    setBusy({ app: app.app, label });
    try {
      const answer = await invoke(command, { app: app.app });
      after?.(answer);
    } catch (e) {
      notices.show({ text: errorText(e), kind: 'error', durationMs: 8_000 });
    } finally {
      setBusy(null);
      void read();
    }
  };

  const button = (app: AiAppStatus, label: string, command: string, busyLabel: string, after?: (a: unknown) => void) => (
    <button type="button" className={BUTTON} disabled={busy !== null} onClick={() => void act(app, command, busyLabel, after)}>
      {busy?.app === app.app && busy.label === busyLabel ? busyLabel : label}
    </button>
  );

  return (
    <div data-testid="settings-ai-apps">
      <Section title="AI apps">
        <ToggleRow
          label={AI_APPS_SWITCH}
          description="AI apps you add can read your meeting titles, summaries, to-dos and, when they ask, transcripts, and can tick off your to-dos. Nothing else is changed. Quill reads and updates them on this computer. What the AI app then sends to its own service is up to that app. Dictations and documents are never shared."
          on={on}
          onChange={(next) => void frame.updateSetting('aiAppsEnabled', next)}
        />
        <p data-testid="ai-apps-how" className="text-sm text-zinc-600">
          {on
            ? 'To add an app, press the button beside it below and follow what it says. An app that isn’t listed can use Quill too: open Advanced below and copy the setup into its settings.'
            : 'To add an app, turn this on: each app listed then gets a button that adds it, and any other app that supports MCP servers can be set up under Advanced.'}
        </p>
      </Section>
      {on && (
        <>
          {error && (
            <p role="alert" className="text-sm text-red-700">
              {error}
            </p>
          )}
          <Section title="Apps">
            {apps.map((a) => {
              const row = aiAppRow(a, opened.has(a.app));
              return (
                <div key={a.app} data-testid={`ai-app-${a.app}`} className="flex items-center justify-between gap-4">
                  <div className="flex flex-col">
                    <span className="text-sm font-medium">{a.name}</span>
                    {row.note && <span className="text-xs text-zinc-500">{row.note}</span>}
                  </div>
                  {row.button &&
                    (row.button.action === 'install'
                      ? button(a, row.button.label, 'ai_app_install', 'Opening…', () => setOpened((o) => new Set(o).add(a.app)))
                      : button(a, row.button.label, 'ai_app_remove', 'Removing…'))}
                </div>
              );
            })}
          </Section>
          <details className="py-4" data-testid="ai-apps-advanced">
            <summary className="cursor-pointer text-sm font-medium">Advanced: edit the config file</summary>
            <div className="mt-3 flex flex-col gap-3">
              {apps.map((a) => (
                <div key={a.app} data-testid={`ai-app-advanced-${a.app}`} className="flex items-center justify-between gap-4 text-sm">
                  <span>{a.installed ? a.name : `${a.name} isn't installed.`}</span>
                  {a.installed &&
                    (a.added ? (
                      <span className="flex items-center gap-2 text-xs text-zinc-500">
                        Added {button(a, 'Remove', 'ai_app_remove', 'Removing…')}
                      </span>
                    ) : (
                      button(a, 'Add', 'ai_app_add', 'Adding…', (answer) => {
                        const r = (answer ?? {}) as Record<string, unknown>;
                        setAdded({
                          path: String(r.path ?? ''),
                          entry: String(r.entry ?? ''),
                          backup: typeof r.backup === 'string' ? r.backup : null,
                          name: a.name,
                        });
                      })
                    ))}
                </div>
              ))}
              {added && (
                <div data-testid="ai-app-added" className="flex flex-col gap-1 text-sm">
                  <span>Added to {added.path}:</span>
                  <pre className="overflow-x-auto rounded-md bg-zinc-100 p-2 text-xs">{added.entry}</pre>
                  {added.backup && <span>Your old file is saved as {added.backup}.</span>}
                  <span>Restart {added.name} to use it.</span>
                </div>
              )}
              <p className="text-sm text-zinc-600">
                Any other app that supports MCP servers can run Quill the same way. Copy this into its settings:
              </p>
              <div>
                <button
                  type="button"
                  className={BUTTON}
                  onClick={() =>
                    invoke<string>('ai_apps_snippet')
                      .then((text) => copyToClipboard(String(text)))
                      .then(
                        () => notices.show({ text: 'Copied.', durationMs: 3_000 }),
                        (e) => notices.show({ text: errorText(e), kind: 'error', durationMs: 8_000 }),
                      )
                  }
                >
                  Copy setup
                </button>
              </div>
            </div>
          </details>
        </>
      )}
    </div>
  );
}
