import { describe, expect, it } from 'vitest';

import { PagedReads } from './pagedReads';

describe('PagedReads', () => {
  it('reads each next page once, though the list asks again before it holds the page', async () => {
    const pages = new PagedReads(100, 1_000);
    const asked: string[] = [];
    const applied: string[] = [];
    const read = async (cursor: string) => {
      asked.push(cursor);
      return `after ${cursor}`;
    };
    await pages.more('c1', read, (p) => applied.push(p));
    // The list's render with the new cursor hasn't come yet: it still holds c1.
    await pages.more('c1', read, (p) => applied.push(p));
    await pages.more('c2', read, (p) => applied.push(p));
    expect(asked).toEqual(['c1', 'c2']);
    expect(applied).toEqual(['after c1', 'after c2']);

    // A read from the top starts a new list, whose pages are read again.
    await pages.top(Promise.resolve('top'), () => {});
    await pages.more('c1', read, (p) => applied.push(p));
    expect(asked).toEqual(['c1', 'c2', 'c1']);
  });

  it('asks again for a page whose read failed', async () => {
    const pages = new PagedReads(100, 1_000);
    let fails = true;
    const asked: string[] = [];
    const read = async (cursor: string) => {
      asked.push(cursor);
      if (fails) throw new Error('no answer');
      return cursor;
    };
    await expect(pages.more('c1', read, () => {})).rejects.toThrow('no answer');
    fails = false;
    await pages.more('c1', read, () => {});
    expect(asked).toEqual(['c1', 'c1']);
  });

  it('lets the pages far below the drawn rows go, and reads them again', async () => {
    const pages = new PagedReads(100, 1_000);
    let list: number[] = [];
    const read = async (cursor: string) => Number(cursor);
    await pages.top(Promise.resolve(100), (n) => ((list = Array.from({ length: n }, (_, i) => i)), pages.held(list.length, '100')));
    const more = (cursor: string) =>
      pages.more(cursor, read, (from) => {
        list = [...list, ...Array.from({ length: 100 }, (_, i) => from + i)];
        pages.held(list.length, String(list.length));
      });
    for (let at = 100; at < 1_000; at += 100) await more(String(at));
    expect(list.length).toBe(1_000);
    // Drawn down to row 450: rows to 700 stay (two pages below), the three pages past them go.
    expect(pages.cut(950)).toBeNull();
    expect(pages.cut(450)).toEqual({ end: 700, next: '700' });
    // Fewer than three pages past what is kept: nothing goes.
    expect(pages.cut(250)).toBeNull();
    list = list.slice(0, 700);
    // The pages cut are read again, once.
    const asked: string[] = [];
    const counted = async (cursor: string) => (asked.push(cursor), Number(cursor));
    await pages.more('700', counted, (from) => pages.held(from + 100, String(from + 100)));
    await pages.more('700', counted, () => {});
    expect(asked).toEqual(['700']);
  });

  it('drops a next page that was on its way when the list was cut', async () => {
    const pages = new PagedReads(100, 1_000);
    for (let end = 100; end <= 600; end += 100) pages.held(end, String(end));
    let answer = (_: number) => {};
    const applied: number[] = [];
    const onItsWay = pages.more('600', () => new Promise<number>((r) => (answer = r)), (n) => applied.push(n));
    expect(pages.cut(0)).toEqual({ end: 200, next: '200' });
    answer(600);
    await onItsWay;
    expect(applied).toEqual([]);
  });
});
