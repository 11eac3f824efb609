import { describe, expect, it } from 'vitest';

import { putBack, readSnippets, savedSnippet, snippetProblem, triggerKey, without } from './rules';

describe('trigger keys', () => {
  it.each([
    ['Hey, Team!', 'hey team'],
    ['hey team', 'hey team'],
    ['  My  E-mail ', 'my e mail'],
    ['my  email!', 'my email'],
    ['?!…', ''],
    ['Café 2', 'café 2'],
    ['日本語 テスト', '日本語 テスト'],
  ])('%j has the key %j', (trigger, key) => expect(triggerKey(trigger)).toBe(key));
});

describe('the snippet check', () => {
  const list = [
    { trigger: 'my email', text: 'me@example.com' },
    { trigger: 'sign off', text: 'Best,\nAl' },
  ];
  it.each([
    ['a different spelling is accepted', 2, 'My E-mail', 'x', null],
    ['the same words are a duplicate', 2, 'my  email!', 'x', 'You already have a snippet for "my  email!".'],
    ['the trigger is quoted trimmed', 2, '  Sign off ', 'x', 'You already have a snippet for "Sign off".'],
    ['an unchanged trigger is not a duplicate of itself', 0, 'my email', 'new text', null],
    ['editing into another trigger is a duplicate', 0, 'Sign-off', 'x', 'You already have a snippet for "Sign-off".'],
  ])('%s', (_, index, trigger, text, duplicate) => {
    const p = snippetProblem(list, index as number, trigger as string, text as string);
    expect(p).toEqual(duplicate === null ? null : { kind: 'duplicate', text: duplicate });
  });
  it.each([
    ['a trigger of only punctuation', '!?', 'text'],
    ['an empty trigger', '', 'text'],
    ['a blank text', 'new one', ' \n '],
  ])('%s is blank', (_, trigger, text) => expect(snippetProblem(list, 2, trigger, text)).toEqual({ kind: 'blank' }));
});

describe('list edits', () => {
  it('stores a trimmed trigger and the text as typed, appending a new one', () => {
    const list = [{ trigger: 'a', text: '1' }];
    expect(savedSnippet(list, 1, ' b ', ' two\n')).toEqual([...list, { trigger: 'b', text: ' two\n' }]);
    expect(savedSnippet(list, 0, 'c ', '3')).toEqual([{ trigger: 'c', text: '3' }]);
  });
  it('puts a removed entry back at its place even after one was added at the end', () => {
    const before = ['a', 'b', 'c'];
    const removed = without(before, 1);
    const meanwhile = [...removed, 'd'];
    expect(putBack(meanwhile, 1, 'b')).toEqual(['a', 'b', 'c', 'd']);
    expect(putBack(['a'], 5, 'z')).toEqual(['a', 'z']);
  });
  it('reads only well-formed snippets from the setting', () => {
    expect(readSnippets([{ trigger: 'a', text: 'b' }, { trigger: 1 }, null, 'x'])).toEqual([{ trigger: 'a', text: 'b' }]);
    expect(readSnippets({})).toEqual([]);
  });
});
