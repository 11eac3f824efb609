// The Cloud privacy piece: its chevron and texts, shared by the call banner and the main window.
import { makeIcon } from './icons';

export const ChevronIcon = makeIcon(['M9 6l6 6-6 6'], 'ChevronIcon');

export const CLOUD_OFF_TOOLTIP = 'Cloud disabled: nothing you say or type leaves this computer';
