import { describe, expect, it } from 'vitest';

import { defaultSettings } from '../app/settings/schema';
import { aiAppRow, analyticsLine, feedbackCount, micLine, processedNotStored, savedOrSent, staysOnComputer, stillConnects } from './privacy';

const base = { ...defaultSettings(), keepAudio: false, dictationHistory: false, cloudPolish: false, cloudPolishSelection: false };

describe('what still connects with Cloud disabled', () => {
  it.each([
    [
      'a build that checks for updates and has analytics',
      { updates: true, analytics: true },
      'Sign-in, updates and analytics still connect with Cloud disabled, with none of your words in them. Analytics has its own switch in Settings › Privacy.',
    ],
    [
      'no analytics key',
      { updates: true, analytics: false },
      'Sign-in and updates still connect with Cloud disabled, with none of your words in them.',
    ],
    [
      'no update key',
      { updates: false, analytics: true },
      'Sign-in and analytics still connect with Cloud disabled, with none of your words in them. Analytics has its own switch in Settings › Privacy.',
    ],
    ['a plain build', { updates: false, analytics: false }, 'Sign-in still connects with Cloud disabled, with none of your words in it.'],
  ])('%s', (_name, build, line) => expect(stillConnects(build)).toBe(line));
});

describe('the privacy lists', () => {
  it('add the lines of the settings and the answers flag', () => {
    expect(staysOnComputer(base, false)).toHaveLength(3);
    const on = staysOnComputer({ ...base, keepAudio: true, dictationHistory: true, historyDays: 14 }, true);
    expect(on).toHaveLength(7);
    expect(on[6]).toBe('Dictation history (text only, 14 days)');
    expect(staysOnComputer({ ...base, dictationHistory: true, historyDays: -1 }, false)[3]).toBe(
      'Dictation history (text only, kept until you delete it)',
    );
  });

  it('order the answer sources by the chosen one and say when', () => {
    const line = (s: Partial<typeof base>) => processedNotStored({ ...base, ...s }, true).find((l) => l.startsWith('Answers:'))!;
    expect(line({ answersSource: 'ai_only', answersAlwaysOn: true })).toMatch(
      /^Answers: each question plus the recent transcript \(AI only, cloud notes only\) or plus matching knowledge-base.*during every recording$/,
    );
    expect(line({ answersSource: 'knowledge_ai', answersAlwaysOn: false })).toMatch(
      /^Answers: each question plus matching knowledge-base passages .* or plus the recent transcript .*when you turn it on in a recording$/,
    );
    expect(processedNotStored(base, false)).toHaveLength(3);
    expect(processedNotStored({ ...base, cloudPolish: true, cloudPolishSelection: true }, false)).toHaveLength(5);
  });

  it.each([
    [true, /^Usage analytics:/],
    [false, /^Feature check:/],
  ])('with analytics %s the third list starts %s', (on, start) => {
    const list = savedOrSent({ ...base, shareAnalytics: on }, true);
    expect(list[0]).toMatch(start);
    expect(list).toHaveLength(3);
  });

  it('names no analytics and no feature check in a build without an analytics key', () => {
    for (const on of [true, false]) {
      const list = savedOrSent({ ...base, shareAnalytics: on }, false);
      expect(list.some((l) => /analytics|Feature check/i.test(l))).toBe(false);
      expect(list[0]).toMatch(/^Error reports:/);
    }
    expect(analyticsLine(false)).toMatch(/sends no usage analytics and checks no features/);
    expect(analyticsLine(true)).toMatch(/^Which features you use/);
  });
});

describe('the microphone line', () => {
  it.each([
    [null, null, 'No microphone found.'],
    ['USB', 'USB', 'Quill records from USB.'],
    ['USB', 'Headset', 'Quill records Notes from USB and dictation from Headset.'],
    [null, 'Headset', 'Quill records dictation from Headset. No microphone found for Notes.'],
    ['USB', null, 'Quill records Notes from USB. No microphone found for dictation.'],
  ])('%j and %j', (m, d, text) => expect(micLine(m, d)).toBe(text));
});

describe('the feedback counter', () => {
  it.each([
    ['', '0 / 2,000', false],
    ['   \n', '0 / 2,000', false],
    ['hi', '2 / 2,000', true],
    [`  ${'a'.repeat(2000)}  `, '2,000 / 2,000', true],
    ['a'.repeat(2001), 'Too long by 1 · 2,001 / 2,000', false],
    ['😀'.repeat(2000), '2,000 / 2,000', true],
  ])('%#: %j', (text, counter, sendable) => {
    expect(feedbackCount(text)).toMatchObject({ counter, sendable });
  });
});

describe('AI app rows', () => {
  const app = (over: object) => ({ app: 'claude', name: 'Claude Desktop', installed: true, added: false, extension: false, ...over });
  it.each([
    [app({ installed: false }), false, null],
    [app({ app: 'cursor', name: 'Cursor', added: true }), false, 'Remove'],
    [app({ app: 'cursor', name: 'Cursor' }), false, 'Add to Cursor'],
    [app({ extension: true, added: true }), false, 'Remove older entry'],
    [app({ extension: true }), false, null],
    [app({ added: true }), false, 'Replace with the one-click version'],
    [app({}), true, 'Add to Claude'],
  ])('%#', (status, opened, button) => {
    expect(aiAppRow(status, opened).button?.label ?? null).toBe(button);
  });
  it('notes an opened extension only in this visit', () => {
    expect(aiAppRow(app({}), true).note).toBe('Opened in Claude. Click Install there.');
    expect(aiAppRow(app({}), false).note).toBe('');
  });
});
