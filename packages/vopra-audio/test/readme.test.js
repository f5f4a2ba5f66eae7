'use strict';

// The README's Node example, as a host would copy it: it runs as written against the built program on the
// private sound server, and it passes TypeScript's strict check, as JavaScript and as TypeScript.

const { it } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { playSpeech, temporaryFolder, requireEnvironment } = require('./support/harness');

const PACKAGE = path.join(__dirname, '..');
const README = path.join(PACKAGE, '..', '..', 'README.md');

/** The first ```js block of the README's section on Node. */
function readmeExample() {
  const text = fs.readFileSync(README, 'utf8');
  const section = text.split(/^## /m).find((part) => part.startsWith('A host in Node'));
  assert.ok(section, 'the README has no section "A host in Node"');
  const block = /^```js\n([\s\S]*?)^```$/m.exec(section);
  assert.ok(block, 'the section has no js block');
  return block[1];
}

/** A project folder with the example as host.mjs and host.mts, and this package as its dependency. */
function hostProject(t) {
  const folder = temporaryFolder(t, 'vopra-readme-');
  fs.mkdirSync(path.join(folder, 'node_modules'));
  fs.symlinkSync(PACKAGE, path.join(folder, 'node_modules', 'vopra-audio'), 'dir');
  const example = readmeExample();
  fs.writeFileSync(path.join(folder, 'host.mjs'), example);
  fs.writeFileSync(path.join(folder, 'host.mts'), example);
  return folder;
}

it('the README example type-checks with tsc --strict', (t) => {
  const folder = hostProject(t);
  fs.writeFileSync(path.join(folder, 'tsconfig.json'), JSON.stringify({
    compilerOptions: {
      strict: true, noEmit: true, allowJs: true, checkJs: true, target: 'ES2022',
      module: 'nodenext', moduleResolution: 'nodenext',
      types: ['node'], typeRoots: [path.join(PACKAGE, 'node_modules', '@types')],
    },
    files: ['host.mjs', 'host.mts'],
  }));
  const tsc = require.resolve('typescript/bin/tsc');
  const result = spawnSync(process.execPath, [tsc, '-p', folder], { encoding: 'utf8' });
  assert.equal(result.status, 0, `${result.stdout}${result.stderr}`);
});

it('the README example runs as written on this Node and records both sources', async (t) => {
  requireEnvironment();
  const folder = hostProject(t);
  const caches = temporaryFolder(t, 'vopra-caches-');
  const host = spawn(process.execPath, ['host.mjs'], {
    cwd: folder, env: { ...process.env, XDG_CACHE_HOME: caches }, stdio: ['ignore', 'pipe', 'pipe'],
  });
  t.after(() => host.kill('SIGKILL'));
  let stdout = '';
  let stderr = '';
  let speaking = false;
  host.stderr.on('data', (chunk) => { stderr += chunk; });
  host.stdout.on('data', (chunk) => {
    stdout += chunk;
    // Speech once the session records, so the voice detector has something to find.
    if (!speaking && /recording/.test(stdout)) {
      speaking = true;
      playSpeech(t, 'Good morning everyone, this is the weekly planning meeting.', 'micfeed');
    }
  });
  const code = await new Promise((resolve) => host.on('exit', resolve));
  assert.equal(code, 0, `stdout:\n${stdout}\nstderr:\n${stderr}`);

  const count = (pattern) => Number((pattern.exec(stdout) ?? [])[1]);
  assert.ok(count(/microphone (\d+)/) > 0, stdout);
  assert.ok(count(/systemAudio (\d+)/) > 0, stdout);
  assert.ok(count(/speech in (\d+)/) > 0, stdout);

  const folderOfRecordings = path.join(caches, 'vopra', 'audio-recordings');
  const files = fs.readdirSync(folderOfRecordings).sort();
  assert.deepEqual(files.map((file) => file.replace(/^vopra-audio-.*-(mic|sys)\.m4a$/, '$1')), ['mic', 'sys']);
  for (const file of files) {
    // Playable: ffprobe reads an AAC stream of more than a second from it.
    const probe = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name:format=duration',
      '-of', 'json', path.join(folderOfRecordings, file)], { encoding: 'utf8' });
    assert.equal(probe.status, 0, probe.stderr);
    const info = JSON.parse(probe.stdout);
    assert.equal(info.streams[0].codec_name, 'aac', file);
    assert.ok(Number(info.format.duration) > 1, `${file}: ${info.format.duration} s`);
  }
});
