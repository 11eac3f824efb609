// All app-shortcut registrations go through one queue, so two changes never interleave. A new
// set replaces the old: every binding registered before and every binding of the new set is
// unregistered (errors ignored), then each binding of the new set is registered in turn.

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
  private registered: string[] = [];

  constructor(private readonly registrar: Registrar) {}

  replace(set: [string, string][], onPress: (action: string) => void): Promise<Refusal[]> {
    const run = async (): Promise<Refusal[]> => {
      const all = new Set([...this.registered, ...set.map(([, key]) => key)]);
      for (const key of all) await this.registrar.unregister(key).catch(() => {});
      this.registered = [];
      const refused: Refusal[] = [];
      for (const [action, key] of set) {
        try {
          await this.registrar.register(key, () => onPress(action));
          this.registered.push(key);
        } catch (error) {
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
