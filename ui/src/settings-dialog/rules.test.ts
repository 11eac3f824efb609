import { describe, expect, it } from 'vitest';

import { builtInRowShown, feedbackFailure, mailAddress, readCaptureHiding, shownTab, styleWith, waysBackTexts } from './rules';

describe('settings rules', () => {
  it.each([
    ['Live Answers', false, 'General'],
    ['Live Answers', true, 'Live Answers'],
    ['Privacy', false, 'Privacy'],
    ['Nowhere', true, 'General'],
  ])('%s with the flag %s shows %s', (tab, flag, shown) => expect(shownTab(tab, flag)).toBe(shown));

  it('takes a kind out of the style record when it goes back to as heard', () => {
    expect(styleWith({ email: 'formal', other: 'casual' }, 'email', 'heard')).toEqual({ other: 'casual' });
    expect(styleWith({}, 'workChat', 'veryCasual')).toEqual({ workChat: 'veryCasual' });
  });

  const bt = { name: 'Buds', transport: 'bluetooth', default: true };
  const builtIn = { name: 'Laptop', transport: 'built_in', default: false };
  it.each([
    [true, [bt, builtIn], true],
    [true, [bt], false],
    [false, [bt, builtIn], false],
    [true, [{ ...bt, default: false }, { ...builtIn, default: true }], false],
  ])('headset %s with %j shows the built-in row: %s', (headset, mics, shown) => expect(builtInRowShown(headset, mics)).toBe(shown));

  it.each([
    ['NOT_SENT', 'retry'],
    ['SIGN_IN_AGAIN', 'signin'],
    ['Feedback is too long.', 'other'],
  ])('feedback failure %s', (text, kind) => expect(feedbackFailure(text).kind).toBe(kind));

  it('reads the address of a mail link', () => {
    expect(mailAddress('mailto:help%40example.com?subject=x')).toBe('help@example.com');
    expect(mailAddress('https://x')).toBeNull();
  });

  it.each([
    [
      { available: false, reason: "hiding from screen capture isn't available on this system: X11 can't leave a window out of screenshots or screen shares" },
      false,
      "Hiding from screen capture isn't available on this system: X11 can't leave a window out of screenshots or screen shares.",
    ],
    [{ available: true, reason: null }, true, 'Not available on this system.'],
    ['nonsense', false, 'Not available on this system.'],
  ])('screen capture answer %j', (raw, available, reason) => expect(readCaptureHiding(raw)).toEqual({ available, reason }));
});

describe('the ways back on the System page', () => {
  it.each([
    [
      'with a tray host',
      true,
      'Off, Quill leaves the taskbar and the app switcher. The tray icon, the Quill bar and the Toggle Window shortcut still open it.',
      'Removes the tray icon. The taskbar entry, the Quill bar or the Toggle Window shortcut still open the app.',
    ],
    [
      'without one',
      false,
      'Off, Quill leaves the taskbar and the app switcher. The Quill bar and the Toggle Window shortcut still open it.',
      null,
    ],
  ])('%s', (_name, trayHost, taskbar, hideTray) => {
    expect(waysBackTexts(trayHost)).toEqual({ taskbar, hideTray });
  });
});
