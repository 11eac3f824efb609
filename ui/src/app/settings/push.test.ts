import { describe, expect, it, vi } from 'vitest';

import { pushThenSave } from './push';

describe('push then save', () => {
  it.each([
    ['accepted', null, true, [{ keepAudio: true }], []],
    ['refused', 'Command set_keep_audio not found', false, [], ["Couldn't save that setting"]],
  ])('%s', async (_, refusal, result, saved, toasts) => {
    const save = vi.fn(async () => {});
    const notify = vi.fn();
    const order: string[] = [];
    const invoke = vi.fn(async () => {
      order.push('push');
      if (refusal) throw refusal;
    });
    save.mockImplementation(async () => {
      order.push('save');
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const ok = await pushThenSave({ invoke, save, notify }, 'set_keep_audio', { keep: true }, {
      keepAudio: true,
    });
    expect(ok).toBe(result);
    expect(invoke).toHaveBeenCalledWith('set_keep_audio', { keep: true });
    expect(save.mock.calls.map((c) => (c as unknown[])[0])).toEqual(saved);
    expect(notify.mock.calls.map((c) => c[0])).toEqual(toasts);
    expect(order).toEqual(refusal ? ['push'] : ['push', 'save']);
  });

  it('words the language refusal itself', async () => {
    const notify = vi.fn();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await pushThenSave(
      { invoke: async () => Promise.reject('no such language'), save: async () => {}, notify },
      'set_voice_language',
      { lang: 'xx' },
      { voiceLanguage: 'xx' },
      (e) => `Couldn't change the language: ${String(e)}`,
    );
    expect(notify).toHaveBeenCalledWith("Couldn't change the language: no such language");
  });
});
