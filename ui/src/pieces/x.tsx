// The check and close icons.
import { makeIcon } from './icons';

export const CheckIcon = makeIcon(['M5 12l5 5L20 7'], 'CheckIcon');
export const CloseIcon = makeIcon(['M6 6l12 12', 'M18 6L6 18'], 'CloseIcon');
