import { describe, expect, it } from 'vitest';

import { NewestRead } from './newestRead';

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe('NewestRead', () => {
  // Reads started in order 0, 1, 2; answered in the order given; what the list shows after.
  it.each([
    ['in order', [0, 1, 2], ['a', 'b', 'c'], 'c'],
    ['the first last', [1, 2, 0], ['b', 'c'], 'c'],
    ['the newest first', [2, 0, 1], ['c'], 'c'],
    ['the middle last', [0, 2, 1], ['a', 'c'], 'c'],
  ])('answered %s', async (_name, order, appliedWant, shown) => {
    const reads = new NewestRead();
    const answers = ['a', 'b', 'c'].map(() => deferred<string>());
    const applied: string[] = [];
    const runs = answers.map((d) => reads.run(d.promise, (v) => applied.push(v)));
    for (const i of order) {
      answers[i].resolve('abc'[i]);
      await runs[i];
    }
    expect(applied).toEqual(appliedWant);
    expect(applied.at(-1)).toBe(shown);
  });

  it('a failed read rejects and leaves later answers alone', async () => {
    const reads = new NewestRead();
    const failing = deferred<string>();
    const later = deferred<string>();
    const applied: string[] = [];
    const first = reads.run(failing.promise, (v) => applied.push(v));
    const second = reads.run(later.promise, (v) => applied.push(v));
    failing.reject('no store');
    await expect(first).rejects.toBe('no store');
    later.resolve('b');
    await second;
    expect(applied).toEqual(['b']);
  });
});
