import { describe, expect, it } from 'vitest';

import { type BannerInputs, bannerAction, bannerShown, detectedApp, mutedWith } from './callBannerModel';

const base: BannerInputs = {
  autoDetectCalls: true,
  meetingApp: 'Zoom',
  dismissed: false,
  mutedApps: [],
  snoozedOn: null,
  today: '2026-03-02',
  dictating: false,
  recording: false,
  quickNote: false,
  busy: false,
};

describe('whether the banner shows', () => {
  it.each<[string, Partial<BannerInputs>, boolean]>([
    ['a call and nothing against it', {}, true],
    ['detection off', { autoDetectCalls: false }, false],
    ['no call', { meetingApp: null }, false],
    ['dismissed for this call', { dismissed: true }, false],
    ['this app muted', { mutedApps: ['Slack', 'Zoom'] }, false],
    ['another app muted', { mutedApps: ['Slack'] }, true],
    ['snoozed today', { snoozedOn: '2026-03-02' }, false],
    ['snoozed yesterday', { snoozedOn: '2026-03-01' }, true],
    ['dictating', { dictating: true }, false],
    ['recording', { recording: true }, false],
    ['a quick voice note', { quickNote: true }, false],
    ['a meeting starting or finishing', { busy: true }, false],
  ])('%s', (_, change, want) => {
    expect(bannerShown({ ...base, ...change })).toBe(want);
  });
});

describe('call detection’s name', () => {
  it.each([
    ['Zoom', 'Zoom'],
    ['', 'Meeting app'],
    ['   ', 'Meeting app'],
    [null, 'Meeting app'],
    [42, 'Meeting app'],
  ])('%j shows as %s', (payload, want) => {
    expect(detectedApp(payload)).toBe(want);
  });
});

describe('the banner’s buttons', () => {
  it('knows its five actions and nothing else', () => {
    expect(['take-notes', 'take-notes-answers', 'not-now', 'not-today', 'mute'].map(bannerAction)).not.toContain(null);
    expect([null, 'mute ', 'close', 3].map(bannerAction)).toEqual([null, null, null, null]);
  });

  it('mutes by appending once per press, and only with an app', () => {
    expect(mutedWith([], 'Zoom')).toEqual(['Zoom']);
    expect(mutedWith(['Zoom'], 'Zoom')).toEqual(['Zoom', 'Zoom']);
    expect(mutedWith(['Zoom'], null)).toBeNull();
  });
});
