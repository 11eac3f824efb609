import { describe, expect, it } from 'vitest';

import { checkForUpdate, installFailedText, unavailableText, updatesUnavailable } from './check';
import { compareVersions } from './version';

describe('compareVersions', () => {
  it.each([
    ['1.5.5', '1.5.5', 0],
    ['1.5.6', '1.5.5', 1],
    ['1.10.0', '1.9.9', 1],
    ['2.0', '2.0.0', 0],
    ['2.0.0-beta.3', '2.0.0', 0],
    ['1.x.1', '1.0.1', 0],
    ['0.9.12', '1.0.0', -1],
    ['', '0.0.0', 0],
    ['1.2.3.4', '1.2.3', 0],
  ])('%s against %s', (a, b, sign) => {
    expect(Math.sign(compareVersions(a, b))).toBe(sign);
    expect(Math.sign(compareVersions(b, a))).toBe(-sign || 0);
  });
});

// A core whose answers are scripted per command; a function answers each call in turn.
function core(answers: Record<string, unknown[]>) {
  const calls: string[] = [];
  const invoke = async (cmd: string) => {
    calls.push(cmd);
    const queue = answers[cmd];
    if (!queue || queue.length === 0) throw new Error(`unexpected ${cmd}`);
    const a = queue.length > 1 ? queue.shift() : queue[0];
    if (a instanceof Error) throw a;
    return a;
  };
  return { invoke, calls };
}

const UPDATE = { version: '1.6.0', body: 'Fixes.', date: '2026-03-01T00:00:00Z' };

describe('checkForUpdate', () => {
  it.each([
    ['automatic over a live capture', true, { capture_live: [true] }, { kind: 'skipped' }, ['capture_live']],
    ['automatic when the live question fails', true, { capture_live: [new Error('x')] }, { kind: 'skipped' }, ['capture_live']],
    ['automatic, nothing new', true, { capture_live: [false], download_update: [null] }, { kind: 'none' }, ['capture_live', 'download_update']],
    ['manual over a live capture still checks', false, { capture_live: [true], download_update: [null] }, { kind: 'none' }, ['download_update']],
    ['a failed download', false, { download_update: [new Error('Download request failed with status: 404')] }, { kind: 'failed' }, ['download_update']],
    ['automatic, found', true, { capture_live: [false, false], download_update: [UPDATE] }, { kind: 'update', update: UPDATE, mayOpen: true }, ['capture_live', 'download_update', 'capture_live']],
    ['automatic, found while a capture started', true, { capture_live: [false, true], download_update: [UPDATE] }, { kind: 'update', update: UPDATE, mayOpen: false }, ['capture_live', 'download_update', 'capture_live']],
    ['manual, found', false, { capture_live: [true], download_update: [{ version: '1.6.0' }] }, { kind: 'update', update: { version: '1.6.0', body: null, date: null }, mayOpen: true }, ['download_update']],
  ])('%s', async (_name, automatic, answers, outcome, calls) => {
    const c = core(answers as Record<string, unknown[]>);
    expect(await checkForUpdate(c.invoke, automatic)).toMatchObject(outcome);
    expect(c.calls).toEqual(calls);
  });

  it('words a failed install', () => {
    expect(installFailedText('Stop the recording first')).toBe("Couldn't install the update: Stop the recording first");
    expect(installFailedText(new Error('Update no longer available'))).toBe(
      "Couldn't install the update: Update no longer available",
    );
    expect(installFailedText('')).toBe("Couldn't install the update");
    expect(installFailedText(null)).toBe("Couldn't install the update");
  });
});

describe('a build that cannot update', () => {
  it.each([
    ['no signing key', ['This build has no signing key for updates'], 'This build has no signing key for updates'],
    ['a build that can', [null], null],
    ['a blank answer', ['  '], null],
    ['a failed question', [new Error('x')], null],
  ])('%s', async (_name, answers, why) => {
    const c = core({ updates_unavailable: answers });
    expect(await updatesUnavailable(c.invoke)).toBe(why);
    expect(c.calls).toEqual(['updates_unavailable']);
  });

  it('says so as the voice setup does', () => {
    expect(unavailableText('This build has no signing key for updates')).toBe(
      "Updates aren't available. This build has no signing key for updates.",
    );
  });
});
