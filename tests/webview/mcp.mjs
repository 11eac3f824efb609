// `quill --mcp` as an AI app starts it: JSON-RPC lines over its standard streams, in the same
// HOME as the desktop program.
import { spawn } from 'node:child_process';
import { join } from 'node:path';

// Calls the tool `name` with `args`; the tool's result (its structured content, else its text).
export async function callTool(home, name, args = {}) {
  const child = spawn(join(process.env.QUILL_BUILD_DIR, 'quill'), ['--mcp'], {
    env: { PATH: process.env.PATH, HOME: home, XDG_RUNTIME_DIR: join(home, 'run') },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const replies = new Map();
  let buffer = '';
  const waiting = new Map();
  child.stdout.on('data', (chunk) => {
    buffer += chunk.toString();
    let nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      if (!line.trim()) continue;
      const message = JSON.parse(line);
      if (message.id === undefined) continue;
      replies.set(message.id, message);
      waiting.get(message.id)?.(message);
    }
  });
  const ended = new Promise((resolve) => child.once('exit', resolve));
  const request = (id, method, params) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`quill --mcp did not answer ${method}`)), 20_000);
      waiting.set(id, (m) => {
        clearTimeout(timer);
        resolve(m);
      });
      child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id, method, params })}\n`);
    });
  try {
    const init = await request(1, 'initialize', {
      protocolVersion: '2025-06-18',
      capabilities: {},
      clientInfo: { name: 'webview-flow', version: '1.0.0' },
    });
    if (init.error) throw new Error(`initialize: ${init.error.message}`);
    child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' })}\n`);
    const call = await request(2, 'tools/call', { name, arguments: args });
    if (call.error) throw new Error(`${name}: ${call.error.message}`);
    const result = call.result;
    if (result.isError) throw new Error(`${name}: ${result.content?.[0]?.text}`);
    return result.structuredContent ?? JSON.parse(result.content[0].text);
  } finally {
    child.stdin.end();
    await ended;
  }
}
