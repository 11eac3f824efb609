import { describe, expect, it } from 'vitest';

import { codeDigits, errorSentence, parseUser, reasonLine, saysResent } from './rules';

describe('sign-in error sentences', () => {
  it.each([
    ['Too many tries', 'Too many tries, wait a minute.'],
    ['Sign-in failed (400 x): Rate Exceeded', 'Too many tries, wait a minute.'],
    ['Wrong code', "That code isn't right."],
    ['Code expired, sent a new one', 'That code has expired, we sent a new one.'],
    ['Signed up, sent a sign-in code', "You're signed up. Enter the new code we just sent."],
    ['Bad email', 'Check your email address.'],
    ['This email uses Google', 'This email already uses Google. Use Continue with Google instead.'],
    ['No email account to confirm', "This account signs in with Google. Continue with Google to confirm it's you."],
    ['Login request failed: no answer', "Couldn't reach Quill. Check your connection and try again."],
    ['Token exchange failed: timeout', "Couldn't reach Quill. Check your connection and try again."],
    ['Token exchange failed (400)', "The browser sign-in didn't finish. Try again or use email."],
    ['callback: State mismatch', "The browser sign-in didn't finish. Try again or use email."],
    ['Missing code or state', "The browser sign-in didn't finish. Try again or use email."],
    ["Google sign-in didn't finish: access_denied", "Google sign-in didn't finish: access_denied. Try again or use email."],
    ["Google sign-in didn't finish", "Google sign-in didn't finish. Try again or use email."],
    ['Failed to open browser: No such file', "Couldn't open your browser. Try again or use email."],
    ['Sign-in failed (challenge none)', 'Something went wrong signing in. Try again.'],
    ['', 'Something went wrong signing in. Try again.'],
  ])('%s', (core, shown) => {
    expect(errorSentence(core)).toBe(shown);
  });

  it('gives the generic sentence for anything but a text', () => {
    expect(errorSentence({ code: 'x' })).toBe('Something went wrong signing in. Try again.');
    expect(errorSentence(undefined)).toBe('Something went wrong signing in. Try again.');
  });

  it('tells which failures sent a new code', () => {
    expect(saysResent('Code expired, sent a new one')).toBe(true);
    expect(saysResent('Signed up, sent a sign-in code')).toBe(true);
    expect(saysResent('Wrong code')).toBe(false);
  });
});

describe('the code field and the reasons', () => {
  it.each([
    ['1 2 3 4 5 6', 6, '123456'],
    ['12345678', 6, '123456'],
    ['123456', 8, '123456'],
    ['ab12-34', 0, '1234'],
    ['١٢٣', 6, ''],
  ])('%s cut to %d', (typed, n, kept) => {
    expect(codeDigits(typed, n)).toBe(kept);
  });

  it('has a line for each reason but the first run', () => {
    expect(reasonLine('delete')).toBe("Sign in again to confirm it's you.");
    expect(reasonLine('firstRun')).toBeNull();
    expect(reasonLine('nonsense')).toBeNull();
  });

  it('reads a user from its JSON text', () => {
    expect(parseUser('{"userId":"u","email":"a@b.c","name":"A"}')).toEqual({ userId: 'u', email: 'a@b.c', name: 'A' });
    expect(parseUser('{"userId":"u"}')).toEqual({ userId: 'u', email: '', name: '' });
    expect(parseUser('not json')).toBeNull();
    expect(parseUser('3')).toBeNull();
  });
});
