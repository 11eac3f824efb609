// A list read from the store a page at a time: a read from its top (as many rows as were read
// already, a page at least, so a re-read keeps what the user had scrolled to) and the next page
// as the list nears its end. Reads from the top may overlap (NewestRead keeps the newest); a
// next page asked for before the latest read from the top belongs to an older list and is
// dropped; only one next page is on its way at a time.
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
    await this.reads.run(answer, (value) => {
      this.loadingMore = false;
      apply(value, generation);
    });
  }

  // The page after `cursor`, unless there is none (null) or one is on its way already.
  async more<T>(cursor: string | null, read: (cursor: string) => Promise<T>, apply: (page: T) => void): Promise<void> {
    if (cursor === null || this.loadingMore) return;
    const generation = this.generation;
    this.loadingMore = true;
    try {
      const page = await read(cursor);
      if (generation === this.generation) apply(page);
    } finally {
      if (generation === this.generation) this.loadingMore = false;
    }
  }
}
