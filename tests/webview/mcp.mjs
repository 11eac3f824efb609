// `quill --mcp` as an AI app starts it: JSON-RPC lines over its standard streams, in the same
// HOME as the desktop program.
import { spawn } from 'node:child_process';
import { join } from 'node:path';

// A session with `quill --mcp` (or `program` in its place, with more environment `env`): its
// `request(id, method, params)` after the handshake, and `end()`.
async function session(home, { program = join(process.env.QUILL_BUILD_DIR, 'quill'), env = {} } = {}) {
  const child = spawn(program, ['--mcp'], {
    // QUILL_ALLOW_ROOT: test runs may run as root (CI does), which the program otherwise refuses.
    env: { PATH: process.env.PATH, HOME: home, XDG_RUNTIME_DIR: join(home, 'run'), QUILL_ALLOW_ROOT: '1', ...env },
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
  const end = async () => {
    child.stdin.end();
    await ended;
  };
  try {
    const init = await request(1, 'initialize', {
      protocolVersion: '2025-06-18',
      capabilities: {},
      clientInfo: { name: 'webview-flow', version: '1.0.0' },
    });
    if (init.error) throw new Error(`initialize: ${init.error.message}`);
    child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' })}\n`);
  } catch (e) {
    await end();
    throw e;
  }
  return { request, end };
}

// Calls the tool `name` with `args`; the tool's result (its structured content, else its text).
// `options`: as session()'s.
export async function callTool(home, name, args = {}, options = {}) {
  const { request, end } = await session(home, options);
  try {
    const call = await request(2, 'tools/call', { name, arguments: args });
    if (call.error) throw new Error(`${name}: ${call.error.message}`);
    const result = call.result;
    if (result.isError) throw new Error(`${name}: ${result.content?.[0]?.text}`);
    return result.structuredContent ?? JSON.parse(result.content[0].text);
  } finally {
    await end();
  }
}

// The names of the tools `quill --mcp` lists. `options`: as session()'s.
export async function listTools(home, options = {}) {
  const { request, end } = await session(home, options);
  try {
    const list = await request(2, 'tools/list', {});
    if (list.error) throw new Error(`tools/list: ${list.error.message}`);
    return list.result.tools.map((t) => t.name);
  } finally {
    await end();
  }
}
