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
});
