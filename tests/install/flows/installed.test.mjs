// An installed Quill on its own, in a private mount namespace where the clone, the build folder
// and the dependency cache are hidden (private_mounts.sh). Either an install folder as
// `cmake --install` made it (QUILL_INSTALL_FOLDER), copied into a temporary home where a user's
// own install lies, or the unpacked Debian package (QUILL_INSTALL_PACKAGE_ROOT), whose /opt/quill
// is mounted there. With the voice language "ja" and the generated Whisper model:
//  - the window shows (its first paint is in the log), and the copy registers itself: launch at
//    login, on for another copy, now starts this one; a folder's copy writes its desktop entry;
//    the package's takes away the user's own entry of a copy that is gone;
//  - the engine loads, whisper.cpp and its CPU back end from the install folder;
//  - `quill --mcp` answers tools/list;
//  - a meeting is recorded, its speech heard with ONNX Runtime (voice activity) from the folder;
//  - a folder's copy: the update made by scripts/release from the same binaries as version 1.5.6
//    (its install.json says so, which a copy under the test switch reports as its version)
//    installs from the test downloads host; the program restarts as 1.5.6 from the replaced
//    folder, and the meeting recorded before is still there;
//  - the package's copy: updates are the package manager's.
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import {
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  readlinkSync,
  rmSync,
  statSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { Desk, RETURNING_USER, button, click, endMeetingKept, startWorld, until, visible } from '../../webview/harness.mjs';
import { callTool, listTools } from '../../webview/mcp.mjs';

const here = dirname(new URL(import.meta.url).pathname);
const SOURCE = join(here, '..', '..', '..');
const FOLDER = process.env.QUILL_INSTALL_FOLDER;
const PACKAGE_ROOT = process.env.QUILL_INSTALL_PACKAGE_ROOT;
const packaged = !!PACKAGE_ROOT;
const LIVE = "//*[@data-testid='live-view']";
const execFileAsync = promisify(execFile);

let world;
let desk;
let scratch;
before(async () => {
  world = await startWorld({ models: true });
  desk = await Desk.returningUser(world);
  // `quill --mcp` answers AI apps only with their switch on.
  desk.writeSettings({ ...RETURNING_USER, aiAppsEnabled: true });
  writeFileSync(join(desk.dataDir(), 'voice-language'), 'ja');
  scratch = mkdtempSync(join(tmpdir(), 'quill-install-'));
});
after(async () => {
  await desk?.close();
  await world?.stop();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

// Where the copy lies as the program sees it, and how it is started.
function placeCopy() {
  if (packaged) return { folder: '/opt/quill', bind: { QUILL_BIND_FROM: join(PACKAGE_ROOT, 'opt', 'quill'), QUILL_BIND_TO: '/opt/quill' } };
  const folder = join(desk.home, '.local', 'lib', 'quill');
  mkdirSync(dirname(folder), { recursive: true });
  execFileSync('cp', ['-a', FOLDER, folder]);
  return { folder, bind: {} };
}

// desk.program(), or the line the program ended with when it can't start (a library not found):
// the driver would wait for it for minutes.
async function startOrSayWhy(options) {
  let started = false;
  const ended = until(() => {
    if (started) return 'started';
    return /^(quill|private_mounts|unshare): .*$/m.exec(readFileSync(desk.driverLog, 'utf8'))?.[0];
  }, 'the program to start or end', 600_000);
  const session = desk.program(options).finally(() => {
    started = true;
  });
  const first = await Promise.race([session, ended]);
  if (typeof first === 'string' && first !== 'started') {
    session.catch(() => {});
    throw new Error(`the program did not start: ${first}`);
  }
  return session;
}

test(`the installed program on its own (${packaged ? 'the Debian package' : 'an install folder'})`, async () => {
  const { folder, bind } = placeCopy();
  const exe = join(folder, 'quill');
  const mounts = {
    QUILL_INSTALLED_PROGRAM: exe,
    QUILL_HIDE: [SOURCE, process.env.QUILL_BUILD_DIR, process.env.QUILL_DEPS_DIR].join(':'),
    ...bind,
  };
  const wrapper = join(here, '..', 'private_mounts.sh');
  // Each of `files` (relative to the install folder; a name's start for the CPU back end) is
  // mapped into the program from the install folder.
  const mappedFromTheFolder = (files) => {
    const maps = readFileSync(`/proc/${desk.pid}/maps`, 'utf8');
    for (const f of files) assert.ok(maps.includes(join(folder, f)), `${f} is not mapped from ${folder}`);
  };
  const mcp = { program: wrapper, env: mounts };
  // Launch at login was turned on by another copy.
  const autostart = join(desk.home, '.config', 'autostart', 'com.larkwell.quill.desktop');
  mkdirSync(dirname(autostart), { recursive: true });
  writeFileSync(autostart, '[Desktop Entry]\nType=Application\nName=Quill\nExec="/elsewhere/quill"\n');
  // The package's copy: this user had an install folder of their own, since deleted, whose entry
  // and icon would stand in front of the package's.
  const entry = join(desk.home, '.local', 'share', 'applications', 'com.larkwell.quill.desktop');
  const userIcon = join(desk.home, '.local', 'share', 'icons', 'hicolor', '512x512', 'apps', 'com.larkwell.quill.png');
  if (packaged) {
    mkdirSync(dirname(entry), { recursive: true });
    mkdirSync(dirname(userIcon), { recursive: true });
    writeFileSync(entry, '[Desktop Entry]\nType=Application\nName=Quill\nTryExec=/gone/quill\nExec=/gone/quill %u\n');
    writeFileSync(userIcon, 'icon');
  }

  const s = await startOrSayWhy({ program: wrapper, lang: 'C.UTF-8', env: { ...mounts, LOCPATH: '' } });
  await desk.step('the window shows', async () => {
    await until(() => /perf: launch_ui first_paint/.test(desk.logSinceStart()), 'the first paint', 60_000);
    await visible(s, "//button[starts-with(normalize-space(), 'Start meeting')]");
  });
  await desk.step('it registers itself', async () => {
    // The path as it stands: it has no character the format reserves, and a generic opener runs
    // Exec's first word as it is written.
    await until(() => readFileSync(autostart, 'utf8').includes(`\nExec=${exe}\n`), 'launch at login to start this copy');
    assert.match(readFileSync(autostart, 'utf8'), new RegExp(`^TryExec=${exe}$`, 'm'));
    if (packaged) {
      // The package brings its entry for all users: the user's own of the copy gone goes.
      await until(() => !existsSync(entry) && !existsSync(userIcon), "the entry of the copy that is gone to go");
    } else {
      await until(() => existsSync(entry) && readFileSync(entry, 'utf8').includes(`TryExec=${exe}\n`), 'the desktop entry');
      assert.match(readFileSync(entry, 'utf8'), /^MimeType=x-scheme-handler\/larkwell;$/m);
      assert.ok(existsSync(join(desk.home, '.local', 'share', 'icons', 'hicolor', '512x512', 'apps', 'com.larkwell.quill.png')));
    }
  });
  await desk.step('the Whisper engine loads from the install folder', async () => {
    await until(() => /perf: engine_get .*loaded=true/.test(desk.logSinceStart()), 'the speech engine', 90_000);
    mappedFromTheFolder(['libquill-desktop.so', 'lib/libwhisper.so.1', 'lib/libggml-base.so.0', 'lib/libggml-cpu-']);
    assert.doesNotMatch(desk.logSinceStart(), /load failed|not installed/);
  });
  await desk.step('quill --mcp answers', async () => {
    const tools = await listTools(desk.home, mcp);
    assert.ok(tools.includes('list_meetings') && tools.includes('complete_todo'), tools.join(', '));
  });
  await desk.step('a meeting with speech, heard with ONNX Runtime from the install folder', async () => {
    await until(() => desk.holdsShortcut('CommandOrControl+Shift+N'), 'the meeting shortcut');
    await world.keys(['Control_L', 'Shift_L', 'n']);
    await visible(s, LIVE);
    await world.speak('こんにちは。今日の会議を始めましょう。', 'ja');
    await visible(s, `${LIVE}//*[@data-testid='transcript']//*[@data-turn]`, 'a transcript line', 60_000);
    await endMeetingKept(world, s);
    // The voice-activity detector runs on ONNX Runtime, loaded by the time a line is heard.
    mappedFromTheFolder(['lib/libonnxruntime.so.1']);
    const { meetings } = await callTool(desk.home, 'list_meetings', {}, mcp);
    assert.equal(meetings.length, 1, JSON.stringify(meetings));
  });

  if (packaged) {
    await desk.step('updates are the package manager\'s', async () => {
      const why = await s.call('POST', '/execute/async', {
        script: `const done = arguments[arguments.length - 1];
          window.__QUILL_INTERNALS__.invoke('updates_unavailable').then(done, (e) => done(String(e)));`,
        args: [],
      });
      assert.equal(why, "Quill is installed for all users of this computer, so the system's package manager updates it");
    });
    await desk.step('Quit from the tray', () => desk.quit());
    return;
  }

  const dataFolder = statSync(desk.dataDir());
  await desk.step('version 1.5.6 made by scripts/release installs, and the program restarts', async () => {
    // The same binaries as the next release: only its install.json names 1.5.6.
    const next = join(scratch, 'next', 'quill');
    mkdirSync(dirname(next), { recursive: true });
    execFileSync('cp', ['-a', FOLDER, next]);
    writeFileSync(join(next, 'install.json'), '{"version": "1.5.6", "kind": "folder"}\n');
    const key = await world.releaseKey();
    const out = join(scratch, 'release');
    // Packing takes seconds: the flow's connections are served meanwhile.
    const made = await execFileAsync('bash', [join(SOURCE, 'scripts', 'release'), '--folder', next, '--out', out,
      '--key', key, '--pubkey', world.env.QUILL_TEST_MODELS_KEY, '--url', world.env.QUILL_TEST_CLOUD,
      '--notes', 'Steadier restarts.']);
    console.log(made.stdout.trim());
    await world.offerRelease(out);

    const mark = desk.log().length;
    await world.clickTray('Check for updates\u2026');
    await visible(s, "//*[@role='dialog'][.//*[normalize-space()='Update Ready']]", 'the Update Ready dialog', 60_000);
    await visible(s, "//*[normalize-space()='Version 1.5.6 has been downloaded.']");
    // The click's own answer may never come: the process installs and starts again from the
    // replaced folder (the same process, which ends the page's session) while the driver waits.
    click(s, button('Install & Restart')).catch(() => {});
    await until(() => /test switch: this copy reports the version of its install\.json, 1\.5\.6/.test(desk.log().slice(mark)), 'the restarted program as 1.5.6', 60_000);
    await until(() => /perf: launch_ui first_paint/.test(desk.log().slice(mark)), 'the first paint of the restarted program', 60_000);
    assert.equal(readlinkSync(`/proc/${desk.pid}/exe`), exe);
    const replaced = readFileSync(`/proc/${desk.pid}/maps`, 'utf8').split('\n')
      .filter((l) => l.includes(`${folder}/`) && l.endsWith('(deleted)'));
    assert.deepEqual(replaced, [], 'the restarted program maps files of the replaced folder');
    assert.ok(readFileSync(`/proc/${desk.pid}/maps`, 'utf8').includes(join(folder, 'libquill-desktop.so')));
    assert.equal(JSON.parse(readFileSync(join(folder, 'install.json'), 'utf8')).version, '1.5.6');
    assert.deepEqual(readdirSync(dirname(folder)), ['quill'], 'the update left folders beside the install folder');
    desk.session = null;
  });
  await desk.step('Quit from the tray, and the meeting is still there', async () => {
    await until(async () => (await world.tray()).some((e) => e.label === 'Quit'), 'the tray menu of the restarted program');
    await world.clickTray('Quit');
    await until(() => !desk.running(), 'the program to end', 30_000);
    const { meetings } = await callTool(desk.home, 'list_meetings', {}, mcp);
    assert.equal(meetings.length, 1, JSON.stringify(meetings));
    // The update left the data folder alone: the same folder, with the files it had.
    assert.equal(statSync(desk.dataDir()).ino, dataFolder.ino);
    for (const f of ['notes.db', 'settings.json', 'models', 'voice-language'])
      assert.ok(existsSync(join(desk.dataDir(), f)), `${f} is gone from the data folder`);
  });
});
