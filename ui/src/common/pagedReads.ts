// A list read from the store a page at a time: a read from its top (as many rows as were read
// already, a page at least, so a re-read keeps what the user had scrolled to) and the next page
// as the list nears its end. Reads from the top may overlap (NewestRead keeps the newest); a
// next page asked for before the latest read from the top belongs to an older list and is
// dropped; only one next page is on its way at a time, and each is read once. The list keeps
// where each page it holds ends (`held`), so that once the rows drawn are far above its end the
// pages below them can go (`cut`) and are read again if the list comes back to them: a list
// scrolled through thousands of rows and back holds what it held before.
import { NewestRead } from './newestRead';

// A page as the paged list commands answer it: {"<key>": [rows], "next": cursor or null}.
export interface Page<Row> {
  rows: Row[];
  next: string | null;
}

export function pageOf<Row = Record<string, unknown>>(reply: unknown, key: string): Page<Row> {
  const r = (typeof reply === 'object' && reply !== null ? reply : {}) as Record<string, unknown>;
  return { rows: Array.isArray(r[key]) ? (r[key] as Row[]) : [], next: typeof r.next === 'string' ? r.next : null };
}

export class PagedReads {
  private reads = new NewestRead();
  // Counts reads from the top.
  private generation = 0;
  private loadingMore = false;
  // The cursors whose pages were read since the latest read from the top: a list that hasn't
  // drawn its new page yet (a busy machine's render comes later) asks again with the cursor it
  // still holds, and that page would show twice.
  private read = new Set<string>();
  // The pages the list holds: where each ends in the list, and the cursor after it.
  private pages: { end: number; next: string | null }[] = [];

  constructor(
    readonly pageSize: number,
    readonly rereadMax: number,
  ) {}

  // The size of a read from the top when `held` rows are read already.
  topLimit(held: number): number {
    return Math.min(this.rereadMax, Math.max(this.pageSize, held));
  }

  // A read from the top: `apply` gets its answer (with the read's number) unless a newer read's
  // answer came first. A failed read rejects and applies nothing.
  async top<T>(answer: Promise<T>, apply: (value: T, generation: number) => void): Promise<void> {
    const generation = ++this.generation;
    this.read.clear();
    await this.reads.run(answer, (value) => {
      this.loadingMore = false;
      this.pages = [];
      apply(value, generation);
    });
  }

  // The page after `cursor`, unless there is none (null), one is on its way already or it was
  // read already. A failed read may be asked for again.
  async more<T>(cursor: string | null, read: (cursor: string) => Promise<T>, apply: (page: T) => void): Promise<void> {
    if (cursor === null || this.loadingMore || this.read.has(cursor)) return;
    const generation = this.generation;
    this.loadingMore = true;
    this.read.add(cursor);
    try {
      const page = await read(cursor).catch((e: unknown) => {
        if (generation === this.generation) this.read.delete(cursor);
        throw e;
      });
      if (generation === this.generation) apply(page);
    } finally {
      if (generation === this.generation) this.loadingMore = false;
    }
  }

  // The list's length and next cursor once a read's answer (from the top or a next page) is in it.
  held(end: number, next: string | null) {
    const last = this.pages[this.pages.length - 1];
    if (last && last.end >= end) return;
    this.pages.push({ end, next });
  }

  // Where the list can end when its drawn rows end at row `drawn`: two pages below them are kept,
  // and the pages past those go once there are three of them. The length to cut the list to and
  // its next cursor then, or null to keep it whole. A next page on its way is dropped, and the
  // pages cut are read again when asked for.
  cut(drawn: number): { end: number; next: string | null } | null {
    const keep = this.pages.findIndex((p) => p.end >= drawn + 2 * this.pageSize);
    if (keep < 0) return null;
    const last = this.pages[this.pages.length - 1];
    if (last.end - this.pages[keep].end < 3 * this.pageSize) return null;
    for (const p of this.pages.slice(keep)) if (p.next !== null) this.read.delete(p.next);
    this.pages = this.pages.slice(0, keep + 1);
    this.generation++;
    this.loadingMore = false;
    return this.pages[keep];
  }
}
