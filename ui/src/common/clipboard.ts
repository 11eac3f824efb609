// Copying text: the core's clipboard first, the web view's when that fails.
import { invoke } from '../shell';

export async function copyToClipboard(text: string): Promise<void> {
  try {
    await invoke('copy_text', { text });
  } catch (native) {
    try {
      await navigator.clipboard.writeText(text);
    } catch (web) {
      throw new Error(`native: ${String(native)}; web: ${String(web)}`);
    }
  }
}
