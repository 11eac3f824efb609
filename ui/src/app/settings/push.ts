// Settings the core must know are pushed before they are saved: the command runs first, and
// only when the core took the value is it stored. A refusal keeps the old value.

export interface PushDeps {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  save(changes: Record<string, unknown>): Promise<void>;
  notify(text: string): void;
}

// `failureText` turns the core's error into the toast; by default "Couldn't save that setting".
export async function pushThenSave(
  deps: PushDeps,
  command: string,
  args: Record<string, unknown>,
  changes: Record<string, unknown>,
  failureText: (error: unknown) => string = () => "Couldn't save that setting",
): Promise<boolean> {
  try {
    await deps.invoke(command, args);
  } catch (error) {
    console.error(`${command} failed:`, error);
    deps.notify(failureText(error));
    return false;
  }
  await deps.save(changes);
  return true;
}
