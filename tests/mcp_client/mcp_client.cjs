'use strict';
// A real MCP client (the SDK's Client over its stdio transport) talking to "quill --mcp".
//
//   node mcp_client.cjs server <quill> <facts.json>   every tool against a fixture notes.db
//   node mcp_client.cjs launcher <index.js> <quill>   the bundle's launcher starting Quill
//   node mcp_client.cjs missing <index.js>            the launcher when Quill is gone
//   node mcp_client.cjs passes <index.js> <program>   the launcher ends with its child's code
//
// HOME, TZ and the rest of the environment are passed on to the server unchanged.
const assert = require('node:assert/strict');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const TOOL_NAMES = ['list_meetings', 'search_meetings', 'get_meeting', 'list_todos', 'complete_todo'];

async function connect(command, args) {
  const transport = new StdioClientTransport({ command, args, env: { ...process.env }, stderr: 'inherit' });
  const client = new Client({ name: 'quill-test-client', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

// The tool's JSON answer; fails unless the call succeeded.
async function call(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, false, `${name}: ${JSON.stringify(result.content)}`);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return JSON.parse(result.content[0].text);
}

async function server(quill, factsFile) {
  const facts = JSON.parse(require('node:fs').readFileSync(factsFile, 'utf8'));
  const client = await connect(quill, ['--mcp']);
  assert.deepEqual(client.getServerVersion(), { name: 'quill', version: '1.5.5' });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  await client.ping();

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), TOOL_NAMES);
  for (const t of tools) {
    assert.equal(t.inputSchema.type, 'object');
    assert.ok(t.description.length > 20);
  }
  assert.deepEqual(tools[2].inputSchema.required, ['id']);
  assert.equal(tools[0].inputSchema.properties.limit.maximum, 50);

  const listed = await call(client, 'list_meetings', {});
  assert.deepEqual(listed.meetings.map((m) => m.id), facts.meetings_newest_first);
  assert.equal(listed.meetings[0].title, facts.first_title);
  assert.equal('note' in listed, false);

  const found = await call(client, 'search_meetings', { query: facts.search_word });
  assert.deepEqual(found.matches.map((m) => m.id), [facts.search_hit]);
  assert.match(found.matches[0].snippet, new RegExp(facts.search_word, 'i'));
  assert.match(found.note, /third-party content/);

  const meeting = await call(client, 'get_meeting', { id: facts.search_hit, include_transcript: true });
  assert.equal(meeting.id, facts.search_hit);
  assert.equal(meeting.transcript, facts.transcript);
  assert.equal(meeting.transcript_truncated, false);

  const open = await call(client, 'list_todos', {});
  assert.deepEqual(open.todos.map((t) => t.id), [facts.todo]);

  const ticked = await call(client, 'complete_todo', { id: facts.todo });
  assert.deepEqual(ticked, { id: facts.todo, text: facts.todo_text, done: true });
  assert.deepEqual((await call(client, 'list_todos', {})).todos, []);
  assert.deepEqual((await call(client, 'list_todos', { status: 'done' })).todos.map((t) => t.id), [facts.todo]);

  // A refusal is a tool result with isError; an unknown tool is a protocol error.
  const refused = await client.callTool({ name: 'get_meeting', arguments: { id: 'x' } });
  assert.equal(refused.isError, true);
  assert.equal(refused.content[0].text, 'id must be a whole number.');
  await assert.rejects(client.callTool({ name: 'nope', arguments: {} }), (e) => e.code === -32602 && /Unknown tool: nope/.test(e.message));
  await client.close();
}

async function launcher(script, quill) {
  const client = await connect('node', [script, quill]);
  assert.equal(client.getServerVersion().name, 'quill');
  assert.equal(client.getServerVersion().version, '1.5.5');
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), TOOL_NAMES);
  await client.close();
}

async function missing(script) {
  const client = await connect('node', [script, '/nonexistent/quill']);
  assert.deepEqual(client.getServerVersion(), { name: 'quill', version: '0' });
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), ['quill_status']);
  const result = await client.callTool({ name: 'quill_status', arguments: {} });
  assert.equal(result.isError, true);
  assert.equal(result.content[0].text, "Quill isn't installed here. Install Quill, then add it to Claude again.");
  await client.ping();
  await client.close();

  // Byte level: silent on notifications and on lines that aren't JSON, an unfinished last piece
  // waits for more input, and the end of input ends it with code 0.
  const { spawn } = require('node:child_process');
  const child = spawn('node', [script, '/nonexistent/quill'], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => (out += d));
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  child.stdin.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\nnot json\n{"id":"a",');
  child.stdin.write('"method":"resources/list"}\n{"id":2,"method":"initialize","params":{"protocolVersion":"2024-11-05"}}\n{"id":3');
  child.stdin.end();
  assert.equal(await exited, 0);
  assert.deepEqual(out.split('\n'), [
    '{"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"Method not found"}}',
    '{"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{}},"serverInfo":{"name":"quill","version":"0"}}}',
    '',
  ]);
}

async function passes(script, program) {
  const { spawnSync } = require('node:child_process');
  const run = spawnSync('node', [script, program], { input: '', encoding: 'utf8' });
  assert.equal(run.status, 3);
  assert.equal(run.stdout, 'got --mcp\n');
}

const [mode, ...rest] = process.argv.slice(2);
const modes = { server, launcher, missing, passes };
if (!modes[mode]) {
  console.error(`unknown mode ${mode}`);
  process.exit(2);
}
modes[mode](...rest).then(
  () => {
    console.log(`${mode}: ok`);
    process.exit(0);
  },
  (err) => {
    console.error(err);
    process.exit(1);
  },
);
