import { describe, expect, it } from 'vitest';

import { GateState } from './gate';

describe('the sign-in gate', () => {
  it('runs at once when signed in, else opens with the reason and no continuation', () => {
    let signedIn = false;
    const ran: string[] = [];
    const gate = new GateState(() => signedIn, () => {});
    gate.runWhenSignedIn('share', () => ran.push('share'));
    expect(gate.reason).toBe('share');
    gate.onSignedIn();
    expect(ran).toEqual([]);
    signedIn = true;
    gate.runWhenSignedIn('share', () => ran.push('share'));
    expect(ran).toEqual(['share']);
  });

  it('runs the stored continuation once after a sign-in, never after a close', () => {
    const ran: string[] = [];
    const gate = new GateState(() => false, () => {});
    gate.ask('delete', () => ran.push('retry'));
    gate.onSignedIn();
    gate.onSignedIn();
    expect(ran).toEqual(['retry']);
    expect(gate.reason).toBeNull();
    gate.ask('notes', () => ran.push('notes'));
    gate.close();
    gate.onSignedIn();
    expect(ran).toEqual(['retry']);
  });
});
