// tvx-agent driven by the official MCP TypeScript SDK's client, which checks every response against the
// protocol's schemas: the deliverable beside the build tree's engine library, and the test build with its
// test tools. TVX_BIN_DIR names the build tree's bin/ and TVX_SOURCE_DIR the source tree (CTest sets both).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { copyFileSync, chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ReadBuffer, serializeMessage } from '@modelcontextprotocol/sdk/shared/stdio.js';
import { LATEST_PROTOCOL_VERSION, SUPPORTED_PROTOCOL_VERSIONS } from '@modelcontextprotocol/sdk/types.js';

const binDir = process.env.TVX_BIN_DIR;
const sourceDir = process.env.TVX_SOURCE_DIR;
assert.ok(binDir && sourceDir, 'TVX_BIN_DIR and TVX_SOURCE_DIR name the build and source trees');

// A sanitizer build on a loaded two-core machine is slow: every wait is for an event, with this bound.
const EVENT_DEADLINE_MS = 90000;
const REQUEST_OPTIONS = { timeout: EVENT_DEADLINE_MS };
const SERVER_VERSIONS = ['2025-06-18', '2025-03-26', '2024-11-05'];

const INSTRUCTIONS = [
  'tvx-agent drives Morvale Torvex for TI C2000 (F28x) and C29 (F29x) microcontrollers and serves the Torvex manual.',
  '',
  "- Reads: 'mcu_status', 'mcu_read_memory', 'mcu_read_registers' attach non-intrusively; the application keeps running.",
  "- Writes: 'mcu_halt', 'mcu_resume', 'mcu_reset', 'mcu_step', 'mcu_write_memory', 'mcu_write_register', 'mcu_run_to', 'run_gdb_script' change device state. Confirm with the user first on a device that controls hardware.",
  "- Connection: 'target' (list_targets) + 'emu_port' (list_ports: 'xds110', 'xds110:<serial>', or 'sim', a built-in simulator) spawns a server for one call, about 2-3 s each. 'gdb_session_start' returns a 'session_id' that keeps a halt between calls. 'port' reaches a GDB server that is already listening.",
  "- F29H85x: 'core' 1/2/3 selects the CPU; 'ap' selects an access port (0 HSM SEC-AP, 1 C29 SEC-AP, 2 CPU1, 4 CPU2, 5 CPU3). Read a peripheral through the port of the core that owns it, one register at a time.",
  '- C28x: addresses are word addresses as printed in the .map file; width is bytes per value (2 or 4); lau_size is inferred from the target.',
  "- Recipes: 'run_gdb_script' with \"require 'status_29h85x'\" or \"require 'status_28x'\" runs a shipped script; its header states its Effect.",
  '',
  "Errors: a failed GDB tool reports the exit status, its meaning and the command that ran. 'lookup_error_code' covers the Torvex flash error codes 1-13 only; for probe and target messages such as 'Connect:95' use 'search_docs'.",
  '',
  "Documentation: 'search_docs', then 'get_section' on a result id; 'lookup_command', 'lookup_api_function'.",
  'Firmware programming is not exposed.',
  "C29 security configuration (seccfg): read 'explain_seccfg' first; it routes between explaining a build and authoring a profile.",
].join('\n');

// Keeps every message each way, and every transport error (a line that is no JSON-RPC message is one).
class RecordingTransport {
  constructor(inner) {
    this.inner = inner;
    this.sent = [];
    this.received = [];
    this.errors = [];
  }
  async start() {
    this.inner.onmessage = (message) => {
      this.received.push(message);
      this.onmessage?.(message);
    };
    this.inner.onerror = (error) => {
      this.errors.push(error);
      this.onerror?.(error);
    };
    this.inner.onclose = () => this.onclose?.();
    return this.inner.start();
  }
  async send(message, options) {
    this.sent.push(message);
    return this.inner.send(message, options);
  }
  async close() {
    return this.inner.close();
  }
}

// The agent on pipes of this test's own, for the SDK's client: unlike the SDK's stdio transport, whose close
// ends a program that does not end by itself, it lets the test close the agent's standard input at any moment
// and watch the agent end on its own.
class OwnPipesTransport {
  constructor(command, args, env) {
    this.command = command;
    this.args = args;
    this.env = env;
    this.readBuffer = new ReadBuffer();
  }
  start() {
    return new Promise((resolve, reject) => {
      this.child = spawn(this.command, this.args, { env: this.env, stdio: ['pipe', 'pipe', 'pipe'] });
      this.exited = new Promise((done) => this.child.once('exit', (code, signal) => done({ code, signal })));
      this.child.once('error', reject);
      this.child.once('spawn', resolve);
      this.child.once('close', () => this.onclose?.());
      // Drained as it comes, so the agent never waits on a full pipe.
      this.child.stderr.on('data', () => {});
      this.child.stdin.on('error', (error) => this.onerror?.(error));
      this.child.stdout.on('data', (chunk) => {
        this.readBuffer.append(chunk);
        for (;;) {
          let message;
          try {
            message = this.readBuffer.readMessage();
          } catch (error) {
            this.onerror?.(error);
            continue;
          }
          if (message === null) break;
          this.onmessage?.(message);
        }
      });
    });
  }
  get pid() {
    return this.child.pid;
  }
  async send(message) {
    this.child.stdin.write(serializeMessage(message));
  }
  endInput() {
    this.child.stdin.end();
  }
  async close() {
    this.endInput();
  }
  // A test that failed before the agent ended leaves nothing running.
  kill() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
  }
}

// The catalogue's tools of this build, in catalogue order.
const CATALOGUE = ['version', 'list_ports', 'list_targets', 'get_ccs_base_path', 'set_ccs_base_path',
  'adapter_maintenance', 'verify_raz', 'run_gdb_script', 'symbol_address', 'symbol_list', 'where', 'backtrace',
  'mcu_status', 'mcu_read_memory', 'mcu_read_registers', 'mcu_halt', 'mcu_resume', 'mcu_reset', 'mcu_step',
  'mcu_write_memory', 'mcu_write_register', 'mcu_run_to', 'gdb_session_start', 'gdb_session_status',
  'gdb_session_stop', 'seccfg_schema', 'seccfg_peripherals', 'generate_seccfg', 'verify_seccfg', 'explain_seccfg',
  'capabilities', 'search_docs', 'get_section', 'list_sections', 'lookup_error_code', 'lookup_command',
  'lookup_api_function'];
// Those of them that change the device, a GDB session or the settings: readOnlyHint false.
const WRITING_TOOLS = new Set(['set_ccs_base_path', 'run_gdb_script', 'mcu_halt', 'mcu_resume', 'mcu_reset',
  'mcu_step', 'mcu_write_memory', 'mcu_write_register', 'mcu_run_to', 'gdb_session_start', 'gdb_session_stop']);

// The tools of this build that declare an output schema.
const WITH_OUTPUT_SCHEMA = ['version', 'list_ports', 'list_targets', 'get_ccs_base_path', 'set_ccs_base_path',
  'adapter_maintenance', 'verify_raz', 'seccfg_peripherals', 'search_docs'];

// An agent program with its own home, corpus and tools directories, connected through the SDK's client.
// With builtManual the agent serves the corpus beside it, as for a new user: no TORVEX_DOCS_CORPUS_DIR.
// With gdbTools the GDB tools are the build tree's tvx-gdb and tvx-gdb-server, and the home holds the target
// definitions of tests/data/tvx-agent.
// With ownPipes the agent runs on an OwnPipesTransport, with `extraEnv` added to its environment.
async function connect(program, { fakeTvxGdb = false, builtManual = false, gdbTools = false, ownPipes = false, extraEnv = {} } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'tvx-agent-sdk-'));
  const home = join(root, 'home');
  const corpus = join(root, 'corpus');
  const tools = join(root, 'tools');
  for (const directory of [home, corpus, tools]) mkdirSync(directory);
  writeFileSync(join(corpus, 'index.json'), '{"schema_version":1,"sections":[]}');
  if (fakeTvxGdb) {
    // The sleeping tvx-gdb of the test tools, and the GDB tool runner tests' tvx-gdb-server.
    copyFileSync(join(sourceDir, 'tests/torvex/agent/fake_tvx_gdb.py'), join(tools, 'tvx-gdb'));
    copyFileSync(join(sourceDir, 'tests/torvex/agent/gdb/fakes/fake_tvx_gdb_server.py'), join(tools, 'tvx-gdb-server'));
    chmodSync(join(tools, 'tvx-gdb'), 0o700);
    chmodSync(join(tools, 'tvx-gdb-server'), 0o700);
  }
  if (gdbTools) {
    mkdirSync(join(home, 'tvx'));
    copyFileSync(join(sourceDir, 'tests/data/tvx-agent/targets_agentscript.lua'), join(home, 'tvx/targets_agentscript.lua'));
  }
  const env = { ...process.env, HOME: home, TORVEX_DOCS_CORPUS_DIR: corpus, TORVEX_GDB_TOOLS_DIR: gdbTools ? binDir : tools, ...extraEnv };
  if (builtManual) delete env.TORVEX_DOCS_CORPUS_DIR;
  const command = program.startsWith('/') ? program : join(binDir, program);
  let stdio;
  if (ownPipes) {
    stdio = new OwnPipesTransport(command, ['mcp'], env);
  } else {
    stdio = new StdioClientTransport({ command, args: ['mcp'], env, stderr: 'pipe' });
    // Drained as it comes, so the agent never waits on a full pipe.
    stdio.stderr.on('data', () => {});
  }
  const transport = new RecordingTransport(stdio);
  const client = new Client({ name: 'torvex-sdk-tests', version: '1.0.0' });
  await client.connect(transport, REQUEST_OPTIONS);
  return {
    client,
    transport,
    stdio,
    tools,
    pid: stdio.pid,
    async close() {
      await client.close();
      if (ownPipes) stdio.kill();
      rmSync(root, { recursive: true, force: true });
    },
  };
}

async function waitFor(what, check) {
  const end = Date.now() + EVENT_DEADLINE_MS;
  for (;;) {
    const value = check();
    if (value) return value;
    assert.ok(Date.now() < end, `timed out waiting for ${what}`);
    await sleep(5);
  }
}

function processGone(pid) {
  try {
    process.kill(pid, 0);
    return false;
  } catch (error) {
    return error.code === 'ESRCH';
  }
}

test('the deliverable answers whatever version the SDK offers with one it accepts', async () => {
  const agent = await connect('tvx-agent');
  try {
    const initialize = agent.transport.sent.find((message) => message.method === 'initialize');
    assert.equal(initialize.params.protocolVersion, LATEST_PROTOCOL_VERSION);
    const answer = agent.transport.received.find((message) => message.id === initialize.id);
    const expected = SERVER_VERSIONS.includes(LATEST_PROTOCOL_VERSION) ? LATEST_PROTOCOL_VERSION : '2025-06-18';
    assert.equal(answer.result.protocolVersion, expected);
    assert.ok(SUPPORTED_PROTOCOL_VERSIONS.includes(answer.result.protocolVersion));
    assert.deepEqual(answer.result.capabilities, { tools: {}, prompts: {}, resources: { listChanged: false } });
    assert.deepEqual(agent.client.getServerVersion(), { name: 'tvx-agent', version: '2.5.1-1' });
    assert.equal(agent.client.getInstructions(), INSTRUCTIONS);
    assert.deepEqual(await agent.client.ping(REQUEST_OPTIONS), {});
    const listed = await agent.client.listTools(undefined, REQUEST_OPTIONS);
    assert.deepEqual(listed.tools.map((tool) => tool.name), CATALOGUE);
    assert.deepEqual(agent.transport.errors, []);
  } finally {
    await agent.close();
  }
});

test('the test build lists and runs its tools through the SDK checks', async () => {
  const agent = await connect('tvx-agent-test');
  try {
    const listed = await agent.client.listTools(undefined, REQUEST_OPTIONS);
    assert.deepEqual(
      listed.tools.map((tool) => [tool.name, tool.annotations.readOnlyHint, 'outputSchema' in tool]),
      [
        ...CATALOGUE.map((name) => [name, !WRITING_TOOLS.has(name), WITH_OUTPUT_SCHEMA.includes(name)]),
        ['test_run_child', false, false],
        ['test_start_session', false, false],
        ['test_throw', true, false],
        ['test_arguments', true, true],
      ],
    );
    const answered = await agent.client.callTool(
      { name: 'test_arguments', arguments: { x: 5, s: 'a' } }, undefined, REQUEST_OPTIONS);
    assert.deepEqual(answered.structuredContent, { ok: true, result: { x: 5, s: 'a' } });
    assert.equal(answered.isError, false);

    const refused = await agent.client.callTool({ name: 'test_arguments', arguments: { x: 5.5 } }, undefined, REQUEST_OPTIONS);
    assert.equal(refused.isError, true);
    assert.deepEqual(refused.content, [{ type: 'text', text: "'x' must be of type integer." }]);
    assert.deepEqual(refused.structuredContent, { ok: false, error: "'x' must be of type integer.", refused: 'arguments' });

    const thrown = await agent.client.callTool({ name: 'test_throw', arguments: {} }, undefined, REQUEST_OPTIONS);
    assert.equal(thrown.isError, true);
    assert.deepEqual(thrown.content, [{ type: 'text', text: "Internal error in tool 'test_throw': deliberate failure" }]);

    await assert.rejects(agent.client.callTool({ name: 'no_such_tool', arguments: {} }, undefined, REQUEST_OPTIONS), (error) => {
      assert.equal(error.code, -32602);
      assert.match(error.message, /Invalid params: unknown tool 'no_such_tool'/);
      return true;
    });
    assert.deepEqual(agent.transport.errors, []);
  } finally {
    await agent.close();
  }
});

// The process ids of the fake tvx-gdb-server's starts so far, in order.
function serverPids(tools) {
  const file = join(tools, 'server-starts.jsonl');
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8').split('\n').filter((line) => line).map((line) => JSON.parse(line).pid);
}

// A tool call aborted once its fake tvx-gdb runs: the child is killed and nothing is ever answered.
async function abortOnceTheChildRuns(agent, name, args) {
  const pidFile = join(agent.tools, 'child.pid');
  rmSync(pidFile, { force: true });
  const controller = new AbortController();
  const before = agent.transport.sent.length;
  const call = agent.client.callTool({ name, arguments: args }, undefined, { ...REQUEST_OPTIONS, signal: controller.signal });
  const pid = Number(await waitFor('the fake tvx-gdb', () => existsSync(pidFile) && readFileSync(pidFile, 'utf8')));
  assert.ok(pid > 0);
  controller.abort('the user changed their mind');
  await assert.rejects(call);
  await waitFor('the child to be killed', () => processGone(pid));
  const request = agent.transport.sent.slice(before).find((message) => message.method === 'tools/call');
  const cancelled = agent.transport.sent.slice(before).find((message) => message.method === 'notifications/cancelled');
  assert.equal(cancelled.params.requestId, request.id);
  // A later request is answered, and nothing ever came for the cancelled one.
  assert.deepEqual(await agent.client.ping(REQUEST_OPTIONS), {});
  assert.equal(agent.transport.received.filter((message) => message.id === request.id).length, 0);
}

test('an aborted call ends its child and is never answered', async () => {
  const agent = await connect('tvx-agent-test', { fakeTvxGdb: true });
  try {
    await abortOnceTheChildRuns(agent, 'test_run_child', {});

    // The next call runs to its end.
    writeFileSync(join(agent.tools, 'release'), '');
    const released = await agent.client.callTool({ name: 'test_run_child', arguments: {} }, undefined, REQUEST_OPTIONS);
    assert.deepEqual(released.structuredContent, { ok: true, result: { exitCode: 0, result: 'released' } });
    assert.deepEqual(agent.transport.errors, []);
  } finally {
    await agent.close();
  }
});

test('an aborted call leaves no session it started, and one started earlier stays', async () => {
  const agent = await connect('tvx-agent-test', { fakeTvxGdb: true });
  let kept = 0;
  try {
    await agent.client.listTools(undefined, REQUEST_OPTIONS);
    await abortOnceTheChildRuns(agent, 'test_start_session', { run_child: true });
    assert.equal(serverPids(agent.tools).length, 1);
    await waitFor("the aborted call's session server to end", () => processGone(serverPids(agent.tools)[0]));

    const started = await agent.client.callTool({ name: 'test_start_session', arguments: {} }, undefined, REQUEST_OPTIONS);
    assert.equal(started.isError, false, started.content[0].text);
    assert.equal(started.structuredContent.result.session_id, 'gdb-2');
    await abortOnceTheChildRuns(agent, 'test_run_child', {});
    kept = serverPids(agent.tools)[1];
    assert.ok(kept > 0 && !processGone(kept), "the earlier session's server still runs");
    const again = await agent.client.callTool({ name: 'test_start_session', arguments: {} }, undefined, REQUEST_OPTIONS);
    assert.equal(again.isError, true);
    assert.deepEqual(again.content,
      [{ type: 'text', text: 'A GDB session is already active (gdb-2); stop it with gdb_session_stop first.' }]);
    assert.deepEqual(agent.transport.errors, []);
  } finally {
    await agent.close();
  }
  // The session's server ends with the agent.
  if (kept > 0) await waitFor('the kept session server to end', () => processGone(kept));
});

// The processes below `pid`, through /proc (a zombie is listed until it is reaped).
function descendantsOf(pid) {
  const found = [];
  const walk = (parent) => {
    let tasks = [];
    try {
      tasks = readdirSync(`/proc/${parent}/task`);
    } catch {
      return;
    }
    for (const task of tasks) {
      let children = '';
      try {
        children = readFileSync(`/proc/${parent}/task/${task}/children`, 'utf8');
      } catch {
        continue;
      }
      for (const child of children.split(' ').filter(Boolean).map(Number)) {
        found.push(child);
        walk(child);
      }
    }
  };
  walk(pid);
  return found;
}

function commandLine(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
  } catch {
    return [];
  }
}

test('a cancelled one-shot mcu_run_to is never answered and leaves no tvx-gdb or server', async () => {
  const agent = await connect('tvx-agent', { gdbTools: true });
  try {
    const controller = new AbortController();
    // The target's script keeps the run going for ten minutes: only the cancel ends the call.
    const call = agent.client.callTool({
      name: 'mcu_run_to',
      arguments: { address: '0x8010', run_timeout_ms: 585000, target: 'Script29_JTAG', emu_port: 'sim' },
    }, undefined, { ...REQUEST_OPTIONS, timeout: 600000, signal: controller.signal });
    let settled = false;
    call.then(() => { settled = true; }, () => { settled = true; });
    const [client, server] = await waitFor('the one-shot server', () => {
      const pids = descendantsOf(agent.pid);
      const gdb = pids.find((pid) => commandLine(pid).some((word) => word.endsWith('/tvx-gdb')));
      const single = pids.find((pid) => commandLine(pid).includes('--single'));
      return gdb && single ? [gdb, single] : null;
    });
    await sleep(500);
    assert.equal(settled, false, 'the run is still going when it is cancelled');
    controller.abort('the user changed their mind');
    await assert.rejects(call);
    await waitFor('tvx-gdb to end', () => processGone(client) || !descendantsOf(agent.pid).includes(client));
    await waitFor('its server to end', () => processGone(server) || !descendantsOf(agent.pid).includes(server));

    const request = agent.transport.sent.find((message) => message.method === 'tools/call');
    assert.deepEqual(await agent.client.ping(REQUEST_OPTIONS), {});
    assert.equal(agent.transport.received.filter((message) => message.id === request.id).length, 0);
    assert.deepEqual(descendantsOf(agent.pid), []);
    assert.deepEqual(agent.transport.errors, []);
  } finally {
    await agent.close();
  }
});

async function rejectsWith(promise, code, message) {
  await assert.rejects(promise, (error) => {
    assert.equal(error.code, code);
    assert.match(error.message, message);
    return true;
  });
}

test('the installation and package tools pass the SDK checks', async () => {
  const agent = await connect('tvx-agent');
  const emuPack = mkdtempSync(join(tmpdir(), 'tvx-agent-ccs-base-'));
  mkdirSync(join(emuPack, 'common', 'uscif'), { recursive: true });
  try {
    // Listing first: the SDK then checks each structured result against its tool's output schema.
    await agent.client.listTools(undefined, REQUEST_OPTIONS);
    const call = (name, args = {}) => agent.client.callTool({ name, arguments: args }, undefined, REQUEST_OPTIONS);

    const ports = await call('list_ports');
    assert.equal(ports.isError, false);
    assert.equal(ports.structuredContent.jtagAvailable, false);
    const targets = await call('list_targets');
    assert.equal(targets.isError, false);
    assert.ok(targets.structuredContent.count > 0);
    const set = await call('set_ccs_base_path', { path: emuPack });
    assert.equal(set.isError, false);
    assert.deepEqual(set.structuredContent, { ccsBasePath: emuPack, jtagAvailable: true });
    const got = await call('get_ccs_base_path');
    assert.deepEqual(got.structuredContent, { ccsBasePath: emuPack, jtagAvailable: true });
    const steps = await call('adapter_maintenance', { adapter: 'xds110', action: 'update-firmware' });
    assert.equal(steps.isError, false);
    assert.equal(steps.structuredContent.commands[0], `"${emuPack}/common/uscif/xds110/xdsdfu" -m`);
    const verdict = await call('verify_raz', { raz_file: join(emuPack, 'none.raz') });
    assert.equal(verdict.isError, false);
    assert.equal(verdict.structuredContent.key_source, 'none');
    assert.ok(verdict.structuredContent.protection_error);
    assert.deepEqual(agent.transport.errors, []);
  } finally {
    await agent.close();
    rmSync(emuPack, { recursive: true, force: true });
  }
});

// The processes whose environment holds `marker`: whatever an agent started with it left running.
function processesWith(marker) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let environment = '';
    try {
      environment = readFileSync(`/proc/${entry}/environ`, 'latin1');
    } catch {
      continue;
    }
    if (environment.split('\0').includes(marker)) found.push(Number(entry));
  }
  return found;
}

test('a path that names no regular file is refused at once, and the agent answers on and ends with its input', async () => {
  const scratch = mkdtempSync(join(tmpdir(), 'tvx-agent-paths-'));
  const fifo = join(scratch, 'package.fifo');
  execFileSync('mkfifo', [fifo]);
  const directory = join(scratch, 'folder');
  mkdirSync(directory);
  const agentTmp = join(scratch, 'tmp');
  mkdirSync(agentTmp);
  const markValue = randomUUID();
  const agent = await connect('tvx-agent', { ownPipes: true, extraEnv: { TMPDIR: agentTmp, TVX_SDK_TEST_MARK: markValue } });
  try {
    await agent.client.listTools(undefined, REQUEST_OPTIONS);
    const call = (name, args) => agent.client.callTool({ name, arguments: args }, undefined, REQUEST_OPTIONS);
    const refusal = (argument, kind, path, hint) => `'${argument}' names a ${kind}, not a regular file: ${path}. ${hint}`;
    const raz = 'Pass the path of the .raz file itself.';
    const symbols = "Pass the path of the ELF file (the compiler's .out).";
    const elf = "Pass the path of the application's ELF file (the compiler's .out).";
    const profile = "Pass the path of a .lua seccfg profile, or the profile itself as 'config'.";
    const refusedArguments = [
      ['verify_raz', { raz_file: fifo }, refusal('raz_file', 'FIFO', fifo, raz)],
      ['verify_raz', { raz_file: directory }, refusal('raz_file', 'directory', directory, raz)],
      ['verify_raz', { raz_file: '/dev/zero' }, refusal('raz_file', 'character device', '/dev/zero', raz)],
      ['symbol_list', { file: fifo }, refusal('file', 'FIFO', fifo, symbols)],
      ['symbol_address', { file: '/dev/zero', name: 'main' }, refusal('file', 'character device', '/dev/zero', symbols)],
      ['where', { elf: fifo, port: 3334 }, refusal('elf', 'FIFO', fifo, elf)],
      ['run_gdb_script', { script: 'gdb.emit(1)', elf: directory, target: 'Script29_JTAG', emu_port: 'sim' },
        refusal('elf', 'directory', directory, elf)],
    ];
    for (const [name, args, text] of refusedArguments) {
      const result = await call(name, args);
      assert.equal(result.isError, true, name);
      assert.deepEqual(result.content, [{ type: 'text', text }]);
      assert.deepEqual(result.structuredContent, { ok: false, error: text, refused: 'arguments' });
    }
    for (const [name, path, kind] of [['generate_seccfg', fifo, 'FIFO'], ['explain_seccfg', '/dev/zero', 'character device']]) {
      const result = await call(name, { config_path: path });
      assert.equal(result.isError, true, name);
      assert.deepEqual(result.content, [{ type: 'text', text: `${name}: ${refusal('config_path', kind, path, profile)}` }]);
    }
    // A profile that names a FIFO as its raw image: the profile is at fault, not the call.
    const raw = await call('generate_seccfg', { config: `return { raw_image = '${fifo}' }` });
    assert.equal(raw.isError, false);
    assert.deepEqual(raw.structuredContent, { ok: false, lua_error: `raw_image ${fifo} names a FIFO, not a regular file.` });

    assert.deepEqual(await agent.client.ping(REQUEST_OPTIONS), {});
    assert.deepEqual(descendantsOf(agent.pid), []);

    // Its input closed right after such a call, the agent ends by itself, leaving no process it started and no
    // temporary file.
    const last = call('verify_raz', { raz_file: fifo }).catch(() => null);
    agent.stdio.endInput();
    const ended = await Promise.race([agent.stdio.exited, sleep(EVENT_DEADLINE_MS, null, { ref: false })]);
    assert.deepEqual(ended, { code: 0, signal: null }, 'the agent ends once its input is closed');
    await last;
    assert.deepEqual(processesWith(`TVX_SDK_TEST_MARK=${markValue}`), []);
    assert.deepEqual(readdirSync(agentTmp), []);
    assert.deepEqual(agent.transport.errors, []);
  } finally {
    await agent.close();
    rmSync(scratch, { recursive: true, force: true });
  }
});

test('a new user of the built tree reads the manual through the SDK checks', async () => {
  const agent = await connect('tvx-agent', { builtManual: true });
  try {
    // Listing first: the SDK then checks each structured result against its tool's output schema.
    await agent.client.listTools(undefined, REQUEST_OPTIONS);
    const call = (name, args = {}) => agent.client.callTool({ name, arguments: args }, undefined, REQUEST_OPTIONS);

    const capabilities = await call('capabilities');
    assert.equal(capabilities.isError, false);
    assert.equal(capabilities.structuredContent.corpus_loaded, true);
    assert.equal(capabilities.structuredContent.corpus_dir, join(binDir, 'tvx-agent-share/reference/_corpus'));

    const search = await call('search_docs', { query: 'passphrase' });
    assert.equal(search.isError, false);
    const hits = search.structuredContent.results;
    assert.ok(hits.some((hit) => hit.title === 'load' && hit.path.join('/') === 'tvx-cli'), search.content[0].text);
    assert.ok(hits.some((hit) => hit.path[0] === 'libtvx' || hit.title === 'libtvx'), search.content[0].text);
    assert.match(search.content[0].text, /\(score \d\.\d+E0\)/);

    const load = await call('lookup_command', { name: 'load' });
    assert.deepEqual(load.structuredContent.flags, ['--port', '--passphrase', '--config-file', '--print-progress']);
    const section = await call('get_section', { section_id: load.structuredContent.section });
    assert.equal(section.structuredContent.title, 'load');

    const program = await call('lookup_api_function', { name: 'tvxProgram' });
    assert.equal(program.isError, false);
    assert.match(program.content[0].text, /^API function 'tvxProgram' documented in section 8\.\d+\.\nSummary: /);
    const usage = await call('lookup_error_code', { code: 2 });
    assert.equal(usage.isError, false);
    assert.equal(usage.structuredContent.code, 2);
    const unknown = await call('lookup_error_code', { code: '77' });
    assert.equal(unknown.isError, true);
    assert.equal(unknown.structuredContent.search_docs_query, '77');

    const version = await call('version');
    assert.equal(version.isError, false);
    assert.deepEqual(version.structuredContent.tools.map((tool) => tool.name),
      ['tvx-cli', 'tvx-gdb', 'tvx-gdb-server', 'tvx-server']);
    assert.equal(version.structuredContent.installDir, binDir);

    // The prompt.
    const prompts = await agent.client.listPrompts(undefined, REQUEST_OPTIONS);
    assert.deepEqual(prompts.prompts.map((prompt) => prompt.name), ['using_torvex_docs']);
    assert.deepEqual(prompts.prompts[0].arguments,
      [{ name: 'question', description: 'The Torvex question to answer from the manual.', required: true }]);
    const prompt = await agent.client.getPrompt(
      { name: 'using_torvex_docs', arguments: { question: 'How do I change a probe serial number?' } }, REQUEST_OPTIONS);
    assert.equal(prompt.messages.length, 1);
    assert.equal(prompt.messages[0].role, 'user');
    assert.match(prompt.messages[0].content.text, /not prior knowledge: "How do I change a probe serial number\?"\n\nSteps: /);
    await rejectsWith(agent.client.getPrompt({ name: 'Using_torvex_docs' }, REQUEST_OPTIONS), -32602, /Unknown prompt/);

    // The packaged security-configuration reference, as the schema tool and as a resource; the peripheral
    // names pass the SDK's check against their output schema.
    const reference = readFileSync(join(sourceDir, 'docs/reference/seccfg-schema.md'), 'utf8');
    const schema = await call('seccfg_schema');
    assert.equal(schema.isError, false);
    assert.deepEqual(schema.content, [{ type: 'text', text: reference }]);
    const resources = await agent.client.listResources(undefined, REQUEST_OPTIONS);
    assert.ok(resources.resources.some((entry) => entry.uri === 'torvex://reference/seccfg-schema.md'));
    const peripherals = await call('seccfg_peripherals');
    assert.equal(peripherals.isError, false);
    assert.equal(peripherals.structuredContent.count, peripherals.structuredContent.peripherals.length);
    assert.ok(peripherals.structuredContent.peripherals.includes('ADCA_REGS'));

    // The sections as resources.
    const templates = await agent.client.listResourceTemplates(undefined, REQUEST_OPTIONS);
    assert.deepEqual(templates.resourceTemplates.map((entry) => entry.uriTemplate), ['torvex://section/{id}']);
    const probes = await agent.client.readResource({ uri: 'torvex://section/4.4.1' }, REQUEST_OPTIONS);
    assert.equal(probes.contents.length, 1);
    assert.equal(probes.contents[0].uri, 'torvex://section/4.4.1');
    assert.equal(probes.contents[0].mimeType, 'text/markdown');
    assert.match(probes.contents[0].text, /^### Probe maintenance\n/);
    await rejectsWith(agent.client.readResource({ uri: 'torvex://section/99.99' }, REQUEST_OPTIONS), -32002,
      /Resource not found/);
    await rejectsWith(agent.client.readResource({ uri: 'file:///etc/passwd' }, REQUEST_OPTIONS), -32602,
      /Unknown resource uri/);
    assert.deepEqual(agent.transport.errors, []);
  } finally {
    await agent.close();
  }
});

test('the reference files and the version of a staged installation pass the SDK checks', async () => {
  // The test build beside the fake engine, with a packaged reference directory and some programs.
  const stage = mkdtempSync(join(tmpdir(), 'tvx-agent-stage-'));
  try {
    copyFileSync(join(binDir, 'tvx-agent-test'), join(stage, 'tvx-agent-test'));
    chmodSync(join(stage, 'tvx-agent-test'), 0o700);
    copyFileSync(join(binDir, 'plugins/libKxCliFakeEngine.so'), join(stage, 'libKxTorvexImpl.so'));
    const reference = join(stage, 'tvx-agent-share/reference');
    mkdirSync(join(reference, '_corpus'), { recursive: true });
    writeFileSync(join(reference, 'b.md'), '# B\n');
    writeFileSync(join(reference, 'a.md'), '# A\n');
    writeFileSync(join(reference, 'notes.txt'), 'plain notes');
    writeFileSync(join(reference, 'X.MD'), 'capital');
    writeFileSync(join(reference, '_corpus/c.md'), 'corpus');
    writeFileSync(join(stage, 'tvx-cli'), '#!/bin/sh\n', { mode: 0o700 });
    symlinkSync(join(stage, 'tvx-cli'), join(stage, 'tvx-server'));

    const agent = await connect(join(stage, 'tvx-agent-test'));
    try {
      const listed = await agent.client.listResources(undefined, REQUEST_OPTIONS);
      assert.deepEqual(listed.resources, ['a.md', 'b.md'].map((name) => ({
        uri: `torvex://reference/${name}`, name, description: `Torvex reference: ${name}`, mimeType: 'text/markdown',
      })));
      const notes = await agent.client.readResource({ uri: 'torvex://reference/notes.txt' }, REQUEST_OPTIONS);
      assert.deepEqual(notes.contents,
        [{ uri: 'torvex://reference/notes.txt', mimeType: 'text/markdown', text: 'plain notes' }]);
      for (const uri of ['torvex://reference/../x.md', 'torvex://reference/sub/x.md', 'torvex://reference/']) {
        await rejectsWith(agent.client.readResource({ uri }, REQUEST_OPTIONS), -32602, /Invalid resource name/);
      }
      await rejectsWith(agent.client.readResource({ uri: 'torvex://reference/missing.md' }, REQUEST_OPTIONS), -32002,
        /Resource not found/);

      await agent.client.listTools(undefined, REQUEST_OPTIONS);
      const version = await agent.client.callTool({ name: 'version', arguments: {} }, undefined, REQUEST_OPTIONS);
      assert.equal(version.isError, false);
      assert.equal(version.structuredContent.implementationVersion, '9.8.7-fake');
      assert.deepEqual(version.structuredContent.tools.map((tool) => [tool.name, tool.present]),
        [['tvx-cli', true], ['tvx-gdb', false], ['tvx-gdb-server', false], ['tvx-server', true]]);
      assert.match(version.content[0].text, /\ntvx-gdb: .* \(not installed\)\n/);
      assert.deepEqual(agent.transport.errors, []);
    } finally {
      await agent.close();
    }
  } finally {
    rmSync(stage, { recursive: true, force: true });
  }
});
