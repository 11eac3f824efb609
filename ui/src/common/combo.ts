import { platform } from './platform';

// The display form of a combination ("Control+Shift+Space" shows as "Ctrl+Shift+Space").
export function displayParts(combination: string): string[] {
  if (!combination) return [];
  // A "+" key follows a "+" separator: "Control++".
  const parts = combination.endsWith('++')
    ? [...combination.slice(0, -2).split('+'), '+']
    : combination.split('+');
  return parts.filter((p) => p !== '').map(platform.keyName);
}

export function displayForm(combination: string): string {
  return displayParts(combination).join(platform.keySeparator);
}

// "a", "a and b", "a, b and c".
export function joinAnd(items: string[]): string {
  if (items.length <= 1) return items.join('');
  return `${items.slice(0, -1).join(', ')} and ${items[items.length - 1]}`;
}
