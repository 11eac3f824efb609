// The floating card the small overlays draw their content on.
import type { CSSProperties } from 'react';

export const CARD_STYLE: CSSProperties = {
  borderRadius: 14,
  boxShadow: '0 12px 32px rgb(0 0 0 / 0.18)',
};

export const CARD_CLASS = 'border border-zinc-200 bg-white text-zinc-900';
