import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';

import { PageBoundary, RENDER_ERROR_TEXT } from './PageBoundary';
import { MAX_COMPONENTS, MESSAGE_CHARS, type RenderErrorReport, componentNames, renderErrorReport } from './renderError';

describe('componentNames', () => {
  it.each<[string, string | null | undefined, string[]]>([
    [
      'V8',
      '\n    at Bomb (http://127.0.0.1:4000/assets/index-Ab1.js:1:234)\n    at div\n    at Home (quill://localhost/assets/Home-x.js:9:9)\n    at PageBoundary (http://127.0.0.1:4000/assets/index-Ab1.js:1:99)',
      ['Bomb', 'div', 'Home', 'PageBoundary'],
    ],
    [
      'JavaScriptCore',
      '\nBomb@quill://localhost/assets/index-Ab1.js:1:234\ndiv@unknown:0:0\nPageBoundary@quill://localhost/assets/index-Ab1.js:1:99',
      ['Bomb', 'div', 'PageBoundary'],
    ],
    ['minified names', '\n    at e (x.js:1:1)\n    at $t (x.js:1:2)', ['e', '$t']],
    // Anything that isn't a frame is no name: a page's text never rides along.
    ['not frames', 'Dear Ada, the launch moves (to Friday)\n  \n    at <anonymous>', ['<anonymous>']],
    ['none', null, []],
    ['empty', '', []],
  ])('%s', (_, stack, want) => {
    expect(componentNames(stack)).toEqual(want);
  });

  it('keeps at most the innermost frames', () => {
    const stack = Array.from({ length: 100 }, (_, i) => `    at C${i} (x.js:1:1)`).join('\n');
    const names = componentNames(stack);
    expect(names).toHaveLength(MAX_COMPONENTS);
    expect(names[0]).toBe('C0');
  });
});

describe('renderErrorReport', () => {
  it.each<[string, unknown, string]>([
    ['an Error', new TypeError("Cannot read properties of undefined (reading 'map')"), "TypeError: Cannot read properties of undefined (reading 'map')"],
    ['the first line only', new RangeError('invalid language tag: C\n    at localeCompare'), 'RangeError: invalid language tag: C'],
    ['an Error without a message', new Error(), 'Error'],
    ['a thrown text', 'broken\nsecond', 'broken'],
    ['a thrown object', { title: 'Ada' }, '[object Object]'],
    ['a long message, cut', new Error('é'.repeat(1000)), `Error: ${'é'.repeat(MESSAGE_CHARS - 7)}`],
  ])('%s', (_, error, message) => {
    expect(renderErrorReport(error, '\n    at Bomb (x.js:1:1)\n    at div')).toEqual({ message, stack: 'Bomb < div' });
  });
});

// A component that throws while it renders, under the boundary as React drives it: React asks
// the class for its error state, tells the instance what was caught, then renders it again.
describe('PageBoundary', () => {
  function Bomb(): never {
    throw new TypeError('x is undefined');
  }

  it('renders its page while nothing fails', () => {
    const html = renderToStaticMarkup(createElement(PageBoundary, null, createElement('p', null, 'The page')));
    expect(html).toBe('<p>The page</p>');
  });

  it('shows the notice with Reload in place of the page and reports the error', () => {
    const reports: RenderErrorReport[] = [];
    const boundary = new PageBoundary({ report: (r) => reports.push(r), children: createElement(Bomb) });
    let caught: unknown;
    try {
      renderToStaticMarkup(createElement(Bomb));
    } catch (e) {
      caught = e;
    }
    expect(caught).toBeInstanceOf(TypeError);
    boundary.state = { ...boundary.state, ...PageBoundary.getDerivedStateFromError() };
    boundary.componentDidCatch(caught, { componentStack: '\n    at Bomb (x.js:1:1)\n    at PageBoundary (x.js:2:2)' });
    expect(reports).toEqual([{ message: 'TypeError: x is undefined', stack: 'Bomb < PageBoundary' }]);

    const html = renderToStaticMarkup(boundary.render() as never);
    expect(html).toContain(RENDER_ERROR_TEXT);
    expect(html).toContain('role="alert"');
    expect(html).toMatch(/<button[^>]*>Reload<\/button>/);
  });
});
