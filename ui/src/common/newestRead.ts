// Reads of one list can overlap: the read after the user's change and the read on the core's
// event go out together, and their answers need not come back in the order they were asked.
// An answer is applied only when no read started after it has been applied already, so an
// older answer arriving last never puts back the state a newer one replaced.
export class NewestRead {
  private started = 0;
  private applied = 0;

  // Waits for `answer` and hands it to `apply` unless it is stale. A failed read rejects as
  // `answer` does; it applies nothing.
  async run<T>(answer: Promise<T>, apply: (value: T) => void): Promise<void> {
    const n = ++this.started;
    const value = await answer;
    if (n < this.applied) return;
    this.applied = n;
    apply(value);
  }
}
