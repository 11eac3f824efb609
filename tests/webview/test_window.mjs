// The GTK test window (tests/support/programs/gtk_test_window.cpp) on the world's desktop: a
// program to dictate into, driven by one JSON command per line.
import { spawn } from 'node:child_process';

import { until } from './harness.mjs';

export async function openTestWindow(world, args = ['--title', 'Dictation target']) {
  const exe = process.env.QUILL_GTK_TEST_WINDOW;
  if (!exe) throw new Error('QUILL_GTK_TEST_WINDOW is not set (run the flows through ctest)');
  const child = spawn(exe, args, {
    env: { PATH: process.env.PATH, HOME: process.env.HOME, ...world.env },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = [];
  const waiters = [];
  let buffer = '';
  child.stdout.on('data', (chunk) => {
    buffer += chunk.toString();
    let nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const line = JSON.parse(buffer.slice(0, nl));
      buffer = buffer.slice(nl + 1);
      const w = waiters.shift();
      if (w) w(line);
      else lines.push(line);
    }
  });
  const next = () =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the test window did not answer')), 20_000);
      const take = (line) => {
        clearTimeout(timer);
        resolve(line);
      };
      if (lines.length) take(lines.shift());
      else waiters.push(take);
    });
  const ready = await next();
  if (!ready.ready) throw new Error(`the test window did not start: ${JSON.stringify(ready)}`);
  const ended = new Promise((resolve) => child.once('exit', resolve));
  const title = args[args.indexOf('--title') + 1];
  const send = async (command) => {
    child.stdin.write(`${JSON.stringify(command)}\n`);
    return next();
  };
  return {
    xid: ready.xid,
    send,
    // Raised with its entry focused, and back once the desktop has it in front: a key pressed
    // before then goes to whatever was in front (a dictation started there is copied, not
    // pasted).
    async toFront() {
      await send({ cmd: 'present' });
      await send({ cmd: 'focus', widget: 'entry' });
      await until(async () => (await world.activeWindow()) === title, 'the other program in front');
    },
    async close() {
      child.stdin.write('{"cmd":"quit"}\n');
      child.stdin.end();
      await ended;
    },
  };
}
