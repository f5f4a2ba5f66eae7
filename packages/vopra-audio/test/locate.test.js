'use strict';

// Which program spawnAudio starts, and how it fails to start one. Stand-in programs that tell themselves
// apart by the version in their ready line; no sound server needed.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnAudio, VopraAudioError } = require('..');
const { temporaryFolder } = require('./support/harness');

/** An executable `VopraAudioCLI` in a folder of its own that says `version` when ready. */
function standIn(t, version) {
  const folder = temporaryFolder(t, 'vopra-locate-');
  const file = path.join(folder, 'VopraAudioCLI');
  fs.writeFileSync(file, `#!/bin/sh
echo '{"id":"init","type":"event","payload":{"type":"ready","data":{"version":"${version}","systemAudioAvailable":true}}}'
while read -r line; do :; done
`, { mode: 0o755 });
  return { folder, file };
}

describe('finding the program', () => {
  it('takes the binary option, then VOPRA_AUDIO_CLI, then VopraAudioCLI on PATH', async (t) => {
    const option = standIn(t, 'option');
    const variable = standIn(t, 'variable');
    const onPath = standIn(t, 'path');
    const notExecutable = temporaryFolder(t, 'vopra-locate-');
    fs.writeFileSync(path.join(notExecutable, 'VopraAudioCLI'), '', { mode: 0o644 });
    const PATH = [notExecutable, onPath.folder, variable.folder].join(path.delimiter);
    const cases = [
      ['all three', { binary: option.file, env: { VOPRA_AUDIO_CLI: variable.file, PATH } }, option.file, 'option'],
      ['variable and PATH', { env: { VOPRA_AUDIO_CLI: variable.file, PATH } }, variable.file, 'variable'],
      ['PATH only, past a file that is not executable', { env: { VOPRA_AUDIO_CLI: undefined, PATH } }, onPath.file, 'path'],
      ['an empty variable counts as unset', { env: { VOPRA_AUDIO_CLI: '', PATH } }, onPath.file, 'path'],
    ];
    for (const [name, options, file, version] of cases) {
      const audio = await spawnAudio(options);
      try {
        assert.equal(audio.binary, file, name);
        assert.equal(audio.ready.version, version, name);
      } finally {
        assert.equal(await audio.close(), 0, name);
      }
    }
  });

  it('rejects with a VopraAudioError that says where it looked or why the program did not start', async (t) => {
    const empty = temporaryFolder(t, 'vopra-locate-');
    const nowhere = { VOPRA_AUDIO_CLI: undefined, PATH: empty };
    const cases = [
      // [name, options, code, message pattern, cause's code]
      ['nothing anywhere', { env: nowhere }, 'NOT_FOUND', /binary.*VOPRA_AUDIO_CLI.*PATH/, undefined],
      ['a missing file', { binary: path.join(empty, 'VopraAudioCLI') }, 'SPAWN_FAILED', /binary option.*ENOENT/, 'ENOENT'],
      ['a folder', { binary: empty }, 'SPAWN_FAILED', /EACCES/, 'EACCES'],
      ['a missing file named by the variable', { env: { VOPRA_AUDIO_CLI: '/nonexistent/VopraAudioCLI', PATH: empty } },
        'SPAWN_FAILED', /from VOPRA_AUDIO_CLI.*ENOENT/, 'ENOENT'],
      ['an empty path', { binary: '' }, 'SPAWN_FAILED', /not a path/, undefined],
      ['not a string', { binary: 42 }, 'SPAWN_FAILED', /not a path/, undefined],
      ['arguments spawn refuses', { binary: '/bin/true', args: ['a\0b'] }, 'SPAWN_FAILED', /binary option/, 'ERR_INVALID_ARG_VALUE'],
    ];
    for (const [name, options, code, message, causeCode] of cases) {
      await assert.rejects(spawnAudio(options), (error) => {
        assert.ok(error instanceof VopraAudioError, `${name}: ${error}`);
        assert.equal(error.code, code, name);
        assert.match(error.message, message, name);
        assert.equal(error.cause?.code, causeCode, name);
        return true;
      }, name);
    }
  });
});
