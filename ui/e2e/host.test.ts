// The test host itself, where the flows' waits depend on it: a page's start opens dozens of
// connections at once (each request has one of its own), and on two busy cores the host's
// accepting thread may not run for a while.
import { connect } from 'node:net';

import { afterEach, describe, expect, it } from 'vitest';

import { type Host, startHost } from './host';

let host: Host | undefined;
afterEach(async () => {
  if (host) process.kill(host.pid, 'SIGCONT');
  await host?.stop();
  host = undefined;
});

// Whether a connection to `port` is made within `ms`.
function connects(port: number, ms: number): Promise<boolean> {
  return new Promise((resolve) => {
    const socket = connect({ host: '127.0.0.1', port });
    const done = (made: boolean) => {
      clearTimeout(timer);
      socket.destroy();
      resolve(made);
    };
    const timer = setTimeout(() => done(false), ms);
    socket.once('connect', () => done(true));
    socket.once('error', () => done(false));
  });
}

describe('the test host', () => {
  it("takes a page's burst of connections while it is held up, and answers them once it runs", async () => {
    host = await startHost();
    const port = Number(new URL(host.base).port);
    // Stopped, it accepts nothing: only the kernel's queue for its socket takes connections.
    process.kill(host.pid, 'SIGSTOP');
    const made = await Promise.all(Array.from({ length: 40 }, () => connects(port, 3_000)));
    expect(made.filter((m) => !m).length, 'connections the stopped host left unmade').toBe(0);
    process.kill(host.pid, 'SIGCONT');
    const windows = await host.get<Record<string, unknown>>('/__test/windows');
    expect(Object.keys(windows)).toContain('main');
  });
});
