import { describe, expect, it } from 'vitest';

import { hasSearch, matchesSearch, placeList, typeAhead, visibleOptions } from './choice';

const opts = (n: number) => Array.from({ length: n }, (_, i) => ({ value: i, label: `Option ${i}` }));

describe('search', () => {
  it.each([
    ['Crème brûlée', 'creme', true],
    ['Crème brûlée', ' BRULEE ', true],
    ['Crème brûlée', 'cake', false],
    ['Zoë', 'zoe', true],
  ])('%s matches %s: %s', (label, search, ok) => expect(matchesSearch(label, search)).toBe(ok));

  it('a search field from ten options on, the first option always shown', () => {
    expect(hasSearch(opts(9))).toBe(false);
    expect(hasSearch(opts(10))).toBe(true);
    const list = [{ value: '', label: 'Any meeting' }, { value: 1, label: 'Crème' }, { value: 2, label: 'Sync' }];
    expect(visibleOptions(list, 'creme').map((o) => o.value)).toEqual(['', 1]);
    expect(visibleOptions(list, '  ')).toBe(list);
  });
});

describe('type-ahead', () => {
  const labels = ['Any', 'Cat', 'Cow', 'Ccc', 'Dog'];
  it('one letter moves to the next label with it, wrapping around', () => {
    let r = typeAhead(labels, 0, null, 'c', 1000);
    expect(r.active).toBe(1);
    r = typeAhead(labels, r.active, r.buffer, 'c', 1000 + 700); // 700 ms later: a new buffer
    expect(r.active).toBe(2);
    expect(typeAhead(labels, 3, null, 'c', 0).active).toBe(1);
    expect(typeAhead(labels, 2, null, 'x', 0).active).toBe(2);
  });
  it('letters typed quickly search for the whole buffer', () => {
    const first = typeAhead(labels, 0, null, 'c', 1000);
    const second = typeAhead(labels, first.active, first.buffer, 'c', 1100);
    expect(second.buffer.text).toBe('cc');
    expect(second.active).toBe(3);
  });
});

describe('list placement', () => {
  const view = { width: 800, height: 600 };
  it('below the button when it fits', () => {
    const p = placeList({ top: 100, bottom: 130, left: 50, width: 120 }, view, 200);
    expect(p).toMatchObject({ top: 134, left: 50, above: false, maxHeight: 320, minWidth: 120 });
  });
  it('near the bottom a long list opens upward, limited to the room above', () => {
    const p = placeList({ top: 500, bottom: 530, left: 50, width: 120 }, view, 1000);
    expect(p.above).toBe(true);
    expect(p.maxHeight).toBe(320);
    expect(p.top).toBe(500 - 4 - 320);
  });
  it('stays 8 px inside the window', () => {
    expect(placeList({ top: 10, bottom: 40, left: 790, width: 100 }, view, 100).left).toBe(692);
    expect(placeList({ top: 10, bottom: 40, left: -20, width: 100 }, view, 100).left).toBe(8);
  });
});
