'use strict';

// Shared set-up: the real binary, the private sound server that run-tests.sh is given, speech to play.

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnAudio } = require('../..');

// The build's version, which run-tests.sh reads from the build tree (CMake's project version).
const VERSION = process.env.VOPRA_VERSION;

function requireEnvironment() {
  if (!process.env.VOPRA_AUDIO_CLI) throw new Error('VOPRA_AUDIO_CLI must name the VopraAudioCLI binary: run ./run-tests.sh');
  if (!VERSION) throw new Error('VOPRA_VERSION must give the build\'s version: run ./run-tests.sh');
  if (!process.env.PULSE_SERVER) throw new Error('PULSE_SERVER is not set: run the tests through scripts/test.sh');
}

function temporaryFolder(t, prefix) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  return folder;
}

/** A client on a caches folder of its own; killed after the test if still running. */
async function client(t, options = {}) {
  requireEnvironment();
  const caches = temporaryFolder(t, 'vopra-caches-');
  const audio = await spawnAudio({ ...options, env: { XDG_CACHE_HOME: caches, ...options.env } });
  t.after(() => {
    if (audio.exitCode === undefined) audio.kill('SIGKILL');
  });
  return { audio, caches };
}

/** Plays `text`, spoken by espeak-ng, on the sink `device`; stopped after the test. */
function playSpeech(t, text, device) {
  const folder = temporaryFolder(t, 'vopra-speech-');
  const wav = path.join(folder, 'speech.wav');
  execFileSync('espeak-ng', ['-w', wav, text]);
  const player = spawn('paplay', [`--device=${device}`, wav], { stdio: 'ignore' });
  t.after(() => player.kill());
  return player;
}

/** Polls `condition` until it holds (a guard against hangs, not a timing check). */
async function waitUntil(condition, timeoutMs = 10000, stepMs = 50) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (condition()) return true;
    await new Promise((resolve) => setTimeout(resolve, stepMs));
  }
  return condition();
}

module.exports = { client, playSpeech, waitUntil, temporaryFolder, requireEnvironment, VERSION };
