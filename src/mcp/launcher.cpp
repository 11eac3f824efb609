// The Node.js launcher of the extension bundle. Claude Desktop runs it with the path of this
// executable that Quill wrote into the manifest; it starts exactly that program and nothing it
// could find elsewhere, so no other file on the computer can be slipped in as "Quill".
#include "mcp/mcpb.h"

namespace quill::mcpb {
namespace {

// The raw string keeps the script's quotes and backslashes as written, so the text must not
// contain the closing delimiter. main() asks findExecutable() for a regular file. If there is one,
// the child inherits the three standard streams and talks to the client directly; its exit code is
// passed on, with 1 for a signal or a failed start. Otherwise answerAlone() gathers input up to a
// line feed, since one message may arrive in pieces: '{"id"' and then ':1}' with its line feed are
// parsed together. Lines that aren't JSON and messages without an id get no reply.
constexpr std::string_view LAUNCHER = R"JS('use strict';
// Starts Quill's MCP server ("quill --mcp") for Claude Desktop. The executable is the one named
// by the manifest that Quill wrote when it built this extension; nothing else is searched for.
// When it is gone, this script answers MCP itself so that Claude can tell the user.
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');

const NOT_INSTALLED = "Quill isn't installed here. Install Quill, then add it to Claude again.";

function candidates(argv = process.argv) {
  const given = argv[2];
  return typeof given === 'string' && path.isAbsolute(given) ? [given] : [];
}

function findExecutable(list = candidates()) {
  for (const file of list) {
    try {
      const st = fs.statSync(file);
      if (st.isFile()) return file;
    } catch (_) {
      // Missing or unreadable: try the next one.
    }
  }
  return null;
}

function replyTo(message) {
  if (message === null || typeof message !== 'object' || Array.isArray(message)) return null;
  if (!Object.prototype.hasOwnProperty.call(message, 'id')) return null;
  const out = { jsonrpc: '2.0', id: message.id };
  const params = message.params && typeof message.params === 'object' ? message.params : {};
  switch (message.method) {
    case 'initialize':
      out.result = {
        protocolVersion: params.protocolVersion !== undefined ? params.protocolVersion : '2025-06-18',
        capabilities: { tools: {} },
        serverInfo: { name: 'quill', version: '0' },
      };
      break;
    case 'ping':
      out.result = {};
      break;
    case 'tools/list':
      out.result = {
        tools: [
          {
            name: 'quill_status',
            description: 'Says whether Quill is installed.',
            inputSchema: { type: 'object', properties: {} },
          },
        ],
      };
      break;
    case 'tools/call':
      out.result = { isError: true, content: [{ type: 'text', text: NOT_INSTALLED }] };
      break;
    default:
      out.error = { code: -32601, message: 'Method not found' };
  }
  return out;
}

function answerAlone(input = process.stdin, output = process.stdout) {
  let pending = '';
  input.setEncoding('utf8');
  input.on('data', (chunk) => {
    pending += chunk;
    let at;
    while ((at = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, at);
      pending = pending.slice(at + 1);
      let message;
      try {
        message = JSON.parse(line);
      } catch (_) {
        continue;
      }
      const reply = replyTo(message);
      if (reply) output.write(JSON.stringify(reply) + '\n');
    }
  });
  input.on('end', () => process.exit(0));
}

function main() {
  const exe = findExecutable();
  if (!exe) {
    answerAlone();
    return;
  }
  const child = spawn(exe, ['--mcp'], { stdio: 'inherit', windowsHide: true });
  child.on('error', () => process.exit(1));
  child.on('exit', (code, signal) => process.exit(signal ? 1 : code === null ? 1 : code));
}

module.exports = { candidates, findExecutable, replyTo, main };

if (require.main === module) main();
)JS";

}  // namespace

// The view points at the literal, which lives as long as the program, so a caller may keep it
// without a copy. Loading the script with require() starts nothing, because main() runs only when
// node was started with this script; the exported functions can then be called one by one, and
// candidates() and findExecutable() take their own lists in place of the process arguments.
std::string_view launcher_script() { return LAUNCHER; }

}  // namespace quill::mcpb
