// All app-shortcut registrations go through one queue, so two changes never interleave. A new
// set replaces the old one key by key: a key the new set still holds stays registered (a press
// in the middle of a change is never lost), a key it no longer holds is unregistered (errors
// ignored), and each new key is registered in turn. A registered key calls the action the
// latest set gives it. A key this queue doesn't hold is unregistered just before it is
// registered (errors ignored): the core keeps what an earlier page registered (the page reloaded
// when its web process ended, or the view that made an earlier queue), and that page is gone.

export interface Registrar {
  register(combination: string, onPress: () => void): Promise<void>;
  unregister(combination: string): Promise<void>;
}

export interface Refusal {
  action: string;
  key: string;
  error: string;
}

export class ShortcutQueue {
  private tail: Promise<unknown> = Promise.resolve();
  // The registered keys and the action each one runs now.
  private readonly actions = new Map<string, string>();
  private onPress: (action: string) => void = () => {};

  constructor(private readonly registrar: Registrar) {}

  replace(set: [string, string][], onPress: (action: string) => void): Promise<Refusal[]> {
    const run = async (): Promise<Refusal[]> => {
      this.onPress = onPress;
      const wanted = new Map(set.map(([action, key]) => [key, action]));
      for (const key of [...this.actions.keys()]) {
        if (wanted.has(key)) continue;
        this.actions.delete(key);
        await this.registrar.unregister(key).catch(() => {});
      }
      const refused: Refusal[] = [];
      for (const [action, key] of set) {
        if (this.actions.has(key)) {
          this.actions.set(key, action);
          continue;
        }
        await this.registrar.unregister(key).catch(() => {});
        // Held before the core answers: a press can come as soon as the key is registered, before
        // the answer reaches the page (a launch by the key itself presses it then).
        this.actions.set(key, action);
        try {
          await this.registrar.register(key, () => {
            const now = this.actions.get(key);
            if (now !== undefined) this.onPress(now);
          });
        } catch (error) {
          this.actions.delete(key);
          refused.push({ action, key, error: String(error) });
        }
      }
      return refused;
    };
    const next = this.tail.then(run, run);
    this.tail = next.catch(() => {});
    return next;
  }
}
