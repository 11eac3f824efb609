import { describe, expect, it } from 'vitest';

import { micOptions } from './MicPicker';

const mics = [
  { name: 'Built-in Audio', default: false, transport: 'built_in' },
  { name: 'USB Mic', default: true, transport: 'usb' },
];

describe('microphone options', () => {
  it.each([
    ['the default named', mics, 'default', ['System default (USB Mic)', 'Built-in Audio', 'USB Mic']],
    ['no default marked', [{ ...mics[0] }], 'default', ['System default', 'Built-in Audio']],
    ['a stored choice unplugged shows first', mics, 'Headset', ['Headset', 'Built-in Audio', 'USB Mic']],
    ['a stored choice present', mics, 'USB Mic', ['System default (USB Mic)', 'Built-in Audio', 'USB Mic']],
  ])('%s', (_name, list, chosen, labels) => {
    expect(micOptions(list, chosen).map((o) => o.label)).toEqual(labels);
  });
});
