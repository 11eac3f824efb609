// The main window's settings: loaded once, checked, kept complete in memory and written back
// through the shell's settings store (autosave on).
import { useCallback, useEffect, useRef, useState } from 'react';

import { Store, type StoreChange, invoke, listen } from '../../shell';
import { RETIRED_KEYS, type SettingKey, type Settings, defaultSettings, validateKey, validateSettings } from './schema';

const LEGACY_ONBOARDING = 'larkwell_onboarding_dismissed';

function legacyOnboarded(): boolean {
  try {
    return window.localStorage.getItem(LEGACY_ONBOARDING) === 'true';
  } catch {
    return false;
  }
}

let storePromise: Promise<Store> | null = null;
export function settingsStore(): Promise<Store> {
  storePromise ??= Store.load('settings.json', { defaults: {}, autoSave: true });
  return storePromise;
}

export interface SettingsHook {
  settings: Settings;
  updateSetting<K extends SettingKey>(key: K, value: Settings[K]): Promise<void>;
  setCloudEnabled(on: boolean): Promise<void>;
  isLoaded: boolean;
}

export function useSettings(): SettingsHook {
  const [settings, setSettings] = useState<Settings>(() => defaultSettings());
  const [isLoaded, setLoaded] = useState(false);
  const cloudEvent = useRef<boolean | null>(null);
  const raw = useRef<Record<string, unknown>>({});

  useEffect(() => {
    let live = true;
    const stops: Promise<() => Promise<void>>[] = [];
    stops.push(
      listen<{ enabled?: unknown }>('cloud-changed', (e) => {
        if (typeof e.payload?.enabled !== 'boolean') return;
        cloudEvent.current = e.payload.enabled;
        const enabled = e.payload.enabled;
        setSettings((s) => ({ ...s, cloudEnabled: enabled }));
      }),
    );
    const load = async () => {
      try {
        const store = await settingsStore();
        // Changes the core or another page makes (the Cloud switch writes "cloudEnabled"),
        // listened to before the file is read: one made while the record is being built is
        // kept and applied to it once it stands, not lost between the read and the listening.
        let ready: Settings | null = null;
        const early: StoreChange[] = [];
        const apply = (record: Settings, change: StoreChange) => {
          if (!(change.key in record) || !change.exists) return;
          raw.current = { ...raw.current, [change.key]: change.value };
          const key = change.key as SettingKey;
          const value = validateKey(raw.current, key);
          setSettings((s) => (JSON.stringify(s[key]) === JSON.stringify(value) ? s : { ...s, [key]: value }));
        };
        const listening = store.onChange((change) => (ready ? apply(ready, change) : early.push(change)));
        stops.push(listening);
        await listening;
        const entries = Object.fromEntries(await store.entries());
        raw.current = entries;
        const legacy = legacyOnboarded();
        const record = validateSettings(entries, legacy);
        try {
          const cloud = await invoke<boolean>('get_cloud_enabled');
          if (typeof cloud === 'boolean') record.cloudEnabled = cloud;
        } catch {
          // The file's value stands.
        }
        if (cloudEvent.current !== null) record.cloudEnabled = cloudEvent.current;
        if (!live) return;
        setSettings(record);
        if (typeof entries.onboardingCompleted !== 'boolean' && legacy) {
          store.set('onboardingCompleted', true).catch(() => {});
          try {
            window.localStorage.removeItem(LEGACY_ONBOARDING);
          } catch {
            // ignored
          }
        }
        for (const key of RETIRED_KEYS) if (key in entries) store.delete(key).catch(() => {});
        ready = record;
        for (const change of early.splice(0)) apply(record, change);
      } catch {
        console.warn('Failed to load settings, using defaults');
      }
      if (live) setLoaded(true);
    };
    void load();
    return () => {
      live = false;
      for (const stop of stops) void stop.then((f) => f()).catch(() => {});
    };
  }, []);

  const updateSetting = useCallback(async <K extends SettingKey>(key: K, value: Settings[K]) => {
    setSettings((s) => ({ ...s, [key]: value }));
    raw.current = { ...raw.current, [key]: value };
    try {
      const store = await settingsStore();
      await store.set(key, value);
    } catch {
      console.warn(`Failed to persist setting: ${key}`);
    }
  }, []);

  const setCloudEnabled = useCallback(async (on: boolean) => {
    // Memory follows the core's "cloud-changed", not the call.
    await invoke('set_cloud_enabled', { enabled: on });
  }, []);

  return { settings, updateSetting, setCloudEnabled, isLoaded };
}
