// Version texts as releases write them: "1.5.5", "2.0.0-beta.1". Only the part before the first
// "-" counts; it has three numeric parts, and a missing or non-numeric part counts as 0.
export function versionParts(version: string): [number, number, number] {
  const parts = version.split('-')[0].split('.');
  const at = (i: number) => (/^\d+$/.test(parts[i] ?? '') ? Number(parts[i]) : 0);
  return [at(0), at(1), at(2)];
}

// Negative when a is older than b, 0 when they are the same release, positive when newer.
export function compareVersions(a: string, b: string): number {
  const x = versionParts(a);
  const y = versionParts(b);
  for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i] - y[i];
  return 0;
}
