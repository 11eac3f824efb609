import katex from 'katex';
import { describe, expect, it } from 'vitest';

import { type Typesetter, loadTypesetter, renderAnswer, sectionKind } from './answersRender';

const tex = katex as unknown as Typesetter;
// The visible text of an HTML string, tags dropped and the three escapes undone.
const text = (html: string) =>
  html.replace(/<[^>]*>/g, ' ').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&').replace(/\s+/g, ' ').trim();

describe('renderAnswer', () => {
  it.each([
    ['[FOLLOWUP] tag', '[FOLLOWUP]  Sure thing.', '<p>Sure thing.</p>'],
    ['[NEW] tag', '[NEW] Hi', '<p>Hi</p>'],
    ['tag only at the start', 'See [NEW] here', '<p>See [NEW] here</p>'],
    ['markup shown as text', '<script>alert(1)</script> & more', '<p>&lt;script&gt;alert(1)&lt;/script&gt; &amp; more</p>'],
    ['italic', '*word*', '<p class="text-xs italic text-zinc-500">word</p>'],
    ['triple asterisks become bold', 'a ***word*** b', '<p>a <strong>word</strong> b</p>'],
    ['unequal runs become bold', 'a **word* b', '<p>a <strong>word</strong> b</p>'],
    ['inline code', 'run `ls -l` now', '<p>run <code class="rounded bg-zinc-100 px-1 text-[12px]">ls -l</code> now</p>'],
    [
      'bullets, a plain line continues, an empty line ends',
      '- one\n* two\nthree\n\nafter',
      '<ul class="ml-5 list-disc"><li>one</li><li>two</li><li class="list-none">three</li></ul><p>after</p>',
    ],
    [
      'numbered after bulleted closes the bullets',
      '- a\n1. b\n2) c',
      '<ul class="ml-5 list-disc"><li>a</li></ul><ol class="ml-5 list-decimal"><li>b</li><li>c</li></ol>',
    ],
    [
      'bold lead-ins become bullets',
      '**Scale:** shard it **Fast** **Cheap** to run',
      '<ul class="ml-5 list-disc"><li><strong>Scale:</strong> shard it <strong>Fast</strong></li><li><strong>Cheap</strong> to run</li></ul>',
    ],
  ])('%s', (_, input, html) => {
    expect(renderAnswer(input)).toBe(html);
  });

  it('gives a glued heading its own say-this-first box', () => {
    const html = renderAnswer('That is all. ## Key point\nWe ship Friday.');
    expect(html).toMatch(/^<p>That is all\.<\/p><div [^>]*data-kind="say-this-first">/);
    expect(text(html)).toBe('That is all. SAY THIS FIRST We ship Friday.');
  });

  it.each([
    ['Say this first', 'say-this-first'],
    ['key takeaways', 'say-this-first'],
    ['Deep-dive', 'deep-dive'],
    ['Follow-up questions', 'follow-up'],
    ['Suggested answer', 'answer'],
    ['Personal story', 'answer'],
    ['Context', 'generic'],
  ])('heading "%s" is a %s section', (heading, kind) => {
    expect(sectionKind(heading)).toBe(kind);
  });

  it('renders each section kind by its rules, headings themselves not shown', () => {
    const html = renderAnswer(
      [
        '## Say this first',
        '- Revenue grew 12.5% to $3.2M',
        '- in 2024',
        '## Deep dive',
        '- first point',
        'a plain line',
        '## Follow up',
        '"Would you like the numbers?"',
        '-> ask about churn',
        '## Answer',
        '1. step one',
        '## Context',
        'loose text',
      ].join('\n'),
    );
    expect(html).not.toContain('Context');
    expect(html).toContain(
      '<p class="font-medium">Revenue grew <span class="font-semibold text-cyan-600">12.5%</span> to <span class="font-semibold text-cyan-600">$3.2M</span> in <span class="font-semibold text-cyan-600">2024</span></p>',
    );
    expect(html).toContain('<div class="flex gap-2"><span class="text-cyan-600">•</span><span>first point</span></div><p>a plain line</p>');
    expect(html).toContain('<p class="italic">"Would you like the numbers?"</p>');
    expect(html).toContain('<span class="text-violet-600">→</span><span>ask about churn</span>');
    expect(html).toContain('data-kind="answer"><div class="text-[10px] font-bold uppercase tracking-wide text-zinc-500">ANSWER</div><ol');
    expect(html.endsWith('<p>loose text</p>')).toBe(true);
  });

  it('keeps an empty section with a heading', () => {
    expect(renderAnswer('## Answer')).toContain('data-kind="answer"');
  });

  it('turns a fence into a code block without its language tag, escaped', () => {
    const html = renderAnswer('Try:\n```ts\nif (a < b) x();\n```\nDone.');
    expect(html).toBe(
      '<p>Try:</p><pre class="my-2 overflow-x-auto rounded bg-zinc-100 p-2 text-[12px]"><code>if (a &lt; b) x();\n</code></pre><p>Done.</p>',
    );
  });

  it('leaves an unclosed fence as ordinary text', () => {
    expect(text(renderAnswer('Code:\n```py\nprint(1)'))).toBe('Code: ```py print(1)');
  });

  it('shows display math as source until the typesetter is there, then typesets it', () => {
    expect(renderAnswer('Area: $$\\pi r^2$$ done')).toBe(
      '<p>Area:</p><div class="overflow-x-auto font-mono">$$\\pi r^2$$</div><p>done</p>',
    );
    const html = renderAnswer('$$ x < y $$', tex);
    expect(html).toContain('class="katex-display"');
    expect(html).not.toContain('$$');
  });

  it('typesets display errors in place rather than failing', () => {
    expect(renderAnswer('$$\\frac{1}{$$', tex)).toContain('katex-error');
  });

  it('typesets inline formulas from their source text, not the escaped one', () => {
    const html = renderAnswer('So $a<b$ holds', tex);
    expect(html).toContain('class="katex"');
    // The typesetter saw "<", not "&lt;": its output has a relation, no "&amp;lt;".
    expect(html).toContain('<mo>&lt;</mo>');
    expect(html).not.toContain('&amp;lt;');
    expect(renderAnswer('So $a<b$ holds')).toBe('<p>So $a&lt;b$ holds</p>');
  });

  it.each([
    ['two amounts of money', 'Between $5 and $10 a month'],
    ['white space after the opening sign', 'costs $ 5 and x$'],
    ['white space before the closing sign', 'pay $x $ now'],
    ['a digit after the closing sign', 'from $x$5'],
  ])('does not read %s as a formula', (_, input) => {
    const html = renderAnswer(input, tex);
    expect(html).not.toContain('katex');
    expect(text(html)).toBe(input);
  });

  it('keeps a formula the typesetter refuses as its source', () => {
    expect(renderAnswer('bad $\\frac{1}$ here', tex)).toBe('<p>bad $\\frac{1}$ here</p>');
  });

  it('keeps trust off: no links or classes from a formula', () => {
    const html = renderAnswer('see $\\href{javascript:alert(1)}{x}$ and $\\htmlClass{evil}{y}$', tex);
    expect(html).not.toMatch(/href=/);
    expect(html).not.toMatch(/class="[^"]*evil/);
  });

  it('bounds macro expansion', () => {
    const bomb = '$\\def\\a{xxxxxxxxxx}\\def\\b{\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a}\\def\\c{\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b}\\c\\c\\c$';
    expect(renderAnswer(bomb, tex)).toBe(`<p>${bomb}</p>`);
  });

  it('loads the typesetter once', async () => {
    const a = await loadTypesetter();
    const b = await loadTypesetter();
    expect(a).not.toBeNull();
    expect(a).toBe(b);
  });
});
