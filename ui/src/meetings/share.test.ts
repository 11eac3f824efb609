import { describe, expect, it } from 'vitest';

import {
  DEFAULT_NAME,
  FOOTER,
  MAIL_LIMIT,
  mailLink,
  nameToSend,
  proposedName,
  publishError,
  shareHtml,
  shareText,
  sharedLabel,
  withFooter,
} from './share';

describe('shareText', () => {
  it.each([
    ['no own section: whole, one line break at the end', '# Sync\n\n- a\n\n\n', '# Sync\n\n- a\n'],
    ['cut at My thoughts with what follows', '# Sync\n- a\n\n## My thoughts\nsecret\n## Transcript\nx', '# Sync\n- a\n'],
    ['cut at Answers', '# T\ntext\n## Answers\nQ', '# T\ntext\n'],
    ['cut at Transcript', '# T\n## Transcript\nYou: hi', '# T\n'],
    ['a heading that only starts like one stays', '# T\n## My thoughts on pricing\nkept', '# T\n## My thoughts on pricing\nkept\n'],
    ['an indented one stays', '# T\n ## Answers\nkept', '# T\n ## Answers\nkept\n'],
  ])('%s', (_, markdown, want) => {
    expect(shareText(markdown)).toBe(want);
  });
});

describe('shareHtml', () => {
  it.each([
    ['headings and paragraphs, blank lines add nothing', '# A\n\n## B\n### C\ntext', false, '<h1>A</h1><h2>B</h2><h3>C</h3><p>text</p>'],
    [
      'items with a sub-list, closed by a paragraph',
      '- one\n  - one.a\n  - one.b\n- two\nafter',
      false,
      '<ul><li>one<ul><li>one.a</li><li>one.b</li></ul></li><li>two</li></ul><p>after</p>',
    ],
    ['indented lines after a heading (no open item) are paragraphs', '## H\n  - orphan', false, '<h2>H</h2><p>  - orphan</p>'],
    ['a blank line ends the list', '- a\n\n  - b', false, '<ul><li>a</li></ul><p>  - b</p>'],
    ['text is escaped, quotes too', '# <b>"x"</b> & y\n- <script>', false, '<h1>&lt;b&gt;&quot;x&quot;&lt;/b&gt; &amp; y</h1><ul><li>&lt;script&gt;</li></ul>'],
    ['the footer in small type', '- a', true, `<ul><li>a</li></ul><p><small>${FOOTER}</small></p>`],
    ['four hashes are a paragraph', '#### deep', false, '<p>#### deep</p>'],
  ])('%s', (_, text, footer, want) => {
    expect(shareHtml(text, footer)).toBe(want);
  });
});

describe('mailLink', () => {
  const decodeBody = (link: string) => decodeURIComponent(link.split('&body=')[1]);

  it('keeps a short text whole, with subject and footer', () => {
    const link = mailLink('Q3 & plans', 'Hello\n', true);
    expect(link).toBe(`mailto:?subject=Q3%20%26%20plans&body=${encodeURIComponent(withFooter('Hello\n', true))}`);
  });

  it('shortens a 20,000-character text to the limit, ending in an ellipsis before the footer', () => {
    const text = 'word '.repeat(4_000);
    const link = mailLink('Weekly', text, true);
    expect(link.length).toBeLessThanOrEqual(MAIL_LIMIT);
    const body = decodeBody(link);
    expect(body.endsWith(`…\n\n${FOOTER}\n`)).toBe(true);
    // Cut by a tenth at a time: not far below the limit.
    expect(link.length).toBeGreaterThan(MAIL_LIMIT * 0.85);
  });

  it('never cuts a character outside the basic plane in half', () => {
    const text = '😀'.repeat(3_000);
    const link = mailLink('Emoji', text, false);
    expect(link.length).toBeLessThanOrEqual(MAIL_LIMIT);
    expect(decodeBody(link)).toMatch(/^(😀)+…\n$/u);
  });

  it('ends with a title too long on its own: the body is gone, the subject is cut', () => {
    const title = 'T'.repeat(9_000);
    const link = mailLink(title, 'some notes', true);
    expect(link.length).toBeLessThanOrEqual(MAIL_LIMIT);
    expect(decodeBody(link)).toBe(`…\n\n${FOOTER}\n`);
    const subject = decodeURIComponent(link.slice('mailto:?subject='.length).split('&body=')[0]);
    expect(subject).toMatch(/^T+…$/);
  });
});

describe('proposedName', () => {
  const google = (name: string, email = 'ann.lee@example.com') => ({
    authenticated: true,
    user: { userId: 'u', email, name },
    emailAccount: false,
  });
  it.each([
    ['signed out', { authenticated: false }, null],
    ['an e-mail account', { ...google('Ann Lee'), emailAccount: true }, null],
    ['an empty name', google(''), null],
    ['a name with @', google('ann@example.com'), null],
    ['a generated google_ name, any case', google('GOOGLE_12345'), null],
    ['the e-mail local part, any case', google('Ann.Lee'), null],
    ['a real name', google('Ann Lee'), 'Ann Lee'],
  ])('%s', (_, auth, want) => {
    expect(proposedName(auth)).toBe(want);
  });
});

describe('nameToSend', () => {
  it.each([
    ['  Ann  ', 'Ann'],
    ['   ', DEFAULT_NAME],
    ['x'.repeat(100), 'x'.repeat(80)],
    ['é'.repeat(79) + '😀😀', 'é'.repeat(79) + '😀'],
  ])('%j', (field, want) => {
    expect(nameToSend(field)).toBe(want);
  });
});

describe('publishError', () => {
  it.each([
    ['signed out', { code: 'signedOut' }, 'Sign in again to share this meeting.', true],
    ['signed out as JSON text', '{"code":"signedOut"}', 'Sign in again to share this meeting.', true],
    ['the service\'s own text', { code: 'quota', error: 'Too many shares this month.' }, 'Too many shares this month.', false],
    ['no connection', { code: 'network' }, "Couldn't reach Quill. Check your connection and try again.", false],
    ['a server failure', { code: 'server' }, "Couldn't share the notes. Try again.", false],
    ['a plain text', 'invalid args `draft`', "Couldn't share the notes. Try again.", false],
  ])('%s', (_, error, text, signIn) => {
    expect(publishError(error)).toEqual({ text, signIn });
  });
});

it.each([
  [{ url: 'u', views: null }, 'Shared'],
  [{ url: 'u', views: 1 }, 'Shared · 1 view'],
  [{ url: 'u', views: 0 }, 'Shared · 0 views'],
  [{ url: 'u', views: 12 }, 'Shared · 12 views'],
])('sharedLabel %j', (state, want) => {
  expect(sharedLabel(state)).toBe(want);
});
