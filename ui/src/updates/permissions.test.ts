import { describe, expect, it } from 'vitest';

import { platform } from '../common/platform';
import {
  type PermissionResults,
  RUNNING,
  type RowId,
  type RowStatus,
  checkMicrophone,
  recheckDue,
  rowStatus,
  runPermissionChecks,
} from './permissions';

const T = platform.permissions;

// Answers per command: a value, an Error (the call fails) or a list answered in turn.
function core(answers: Record<string, unknown>) {
  const calls: string[] = [];
  const invoke = async (cmd: string, args?: Record<string, unknown>) => {
    calls.push(args ? `${cmd} ${JSON.stringify(args)}` : cmd);
    let a = answers[cmd];
    if (Array.isArray(a)) a = a.length > 1 ? a.shift() : a[0];
    if (a instanceof Error) throw a;
    if (a === undefined) throw new Error(`unexpected ${cmd}`);
    return a;
  };
  return { invoke, calls };
}

describe('microphone check', () => {
  it.each([
    ['allowed, default device', 'default', false, { mic_permission: 'allowed' }, { granted: true, error: null }, []],
    ['denied, default device', 'default', false, { mic_permission: 'denied' }, { granted: false, error: T.micDenied }, []],
    ['a failing permission read asks', 'default', false, { mic_permission: new Error('x'), ask_mic_permission: true }, { granted: true }, ['ask_mic_permission']],
    ['never asked, prompt accepted', 'default', false, { mic_permission: 'not_asked', ask_mic_permission: true }, { granted: true }, ['ask_mic_permission']],
    ['never asked, prompt dismissed', 'default', false, { mic_permission: 'not_asked', ask_mic_permission: false }, { granted: false, neverAsked: true, error: null }, ['ask_mic_permission']],
    ['never asked, then refused', 'default', false, { mic_permission: ['not_asked', 'denied'], ask_mic_permission: false }, { granted: false, neverAsked: false, error: T.micDenied }, ['ask_mic_permission']],
    ['a chosen device opens', 'USB Mic', false, { mic_permission: 'allowed', check_mic: null }, { granted: true }, ['check_mic {"chosen":"USB Mic"}']],
    ['a chosen device unplugged, permission granted', 'USB Mic', false, { mic_permission: 'allowed', check_mic: new Error('not_found') }, { granted: false, error: T.micNotFound }, ['check_mic {"chosen":"USB Mic"}']],
    ['a chosen device refused', 'USB Mic', false, { mic_permission: 'allowed', check_mic: new Error('denied') }, { granted: false, error: T.micDenied }, ['check_mic {"chosen":"USB Mic"}']],
    ['a chosen device that fails otherwise', 'USB Mic', false, { mic_permission: 'allowed', check_mic: new Error('busy') }, { granted: false, error: T.micUnreachable }, ['check_mic {"chosen":"USB Mic"}']],
    ['a capture live never opens the device', 'USB Mic', true, { mic_permission: 'allowed' }, { granted: true }, []],
  ])('%s', async (_name, chosen, live, answers, result, opened) => {
    const c = core(answers as Record<string, unknown>);
    expect(await checkMicrophone(c.invoke, chosen, live)).toMatchObject(result);
    expect(c.calls.filter((x) => !x.startsWith('mic_permission'))).toEqual(opened);
  });
});

describe('permission checks', () => {
  const granted = {
    capture_live: false,
    mic_permission: 'allowed',
    accessibility_status: true,
    screen_recording_status: true,
    health_check: { systemAudioOk: true, systemAudioVerified: true, systemAudioPermission: 'Monitor source' },
  };
  it.each([
    ['all granted', {}, true, { microphone: 'pass', systemAudio: 'pass', accessibility: 'pass', overall: 'pass', systemAudioKind: 'Monitor source', systemAudioUnverified: false }],
    ['failed probes count as not granted', { accessibility_status: new Error('x'), screen_recording_status: new Error('x') }, true, { accessibility: 'fail', screenRecording: 'fail', overall: 'pass' }],
    ['system audio not checked is assumed working, unverified', {}, false, { systemAudio: 'pass', systemAudioUnverified: true, systemAudioKind: null }],
    ['a failed health check is assumed working', { health_check: new Error('x') }, true, { systemAudio: 'pass', systemAudioUnverified: true }],
    ['unverified is not said during a capture', { capture_live: true, health_check: { systemAudioOk: true, systemAudioVerified: false } }, true, { systemAudioUnverified: false }],
    ['a failed live question counts as live', { capture_live: new Error('x'), health_check: { systemAudioOk: true, systemAudioVerified: false } }, true, { systemAudioUnverified: false }],
    ['system audio not working fails overall', { health_check: { systemAudioOk: false, systemAudioVerified: false } }, true, { systemAudio: 'fail', overall: 'fail', systemAudioUnverified: false }],
    ['a denied microphone fails overall', { mic_permission: 'denied' }, true, { microphone: 'fail', overall: 'fail', micError: T.micDenied }],
  ])('%s', async (_name, changes, systemAudio, result) => {
    const c = core({ ...granted, ...changes } as Record<string, unknown>);
    expect(await runPermissionChecks(c.invoke, { chosen: 'default', systemAudio })).toMatchObject(result);
    expect(c.calls.includes('health_check')).toBe(systemAudio);
  });
});

describe('the status beside a row', () => {
  const checked: PermissionResults = {
    ...RUNNING,
    microphone: 'pass',
    systemAudio: 'pass',
    accessibility: 'fail',
    screenRecording: 'pass',
    overall: 'pass',
  };
  it.each<[string, Partial<PermissionResults>, RowId, RowStatus | null]>([
    ['a granted row', {}, 'microphone', 'Allowed'],
    ['a refused row', {}, 'accessibility', 'Needed'],
    ['heard system audio', { systemAudioUnverified: false }, 'systemAudio', 'Allowed'],
    ['system audio nobody could hear', { systemAudioUnverified: true }, 'systemAudio', 'Not confirmed'],
    ['refused system audio', { systemAudio: 'fail', systemAudioUnverified: false }, 'systemAudio', 'Needed'],
    ['another row beside unheard system audio', { systemAudioUnverified: true }, 'microphone', 'Allowed'],
    ['a row being checked', { microphone: 'running' }, 'microphone', null],
  ])('%s', (_name, changes, row, status) => {
    expect(rowStatus({ ...checked, ...changes }, row)).toBe(status);
  });
});

describe('re-check on focus', () => {
  it.each([
    [0, 10_000, 0, false],
    [1, 3_000, 0, false],
    [1, 4_999, 0, false],
    [1, 5_000, 0, true],
    [2, 60_000, 0, true],
    [1, 0, null, true],
  ])('%i rows opened, focus at %i ms after a check at %s', (opened, now, last, due) => {
    expect(recheckDue(opened, now, last)).toBe(due);
  });
});
