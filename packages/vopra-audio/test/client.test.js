'use strict';

// The client against the real VopraAudioCLI on the private sound server.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { VopraAudioError } = require('..');
const { client, playSpeech, waitUntil, VERSION } = require('./support/harness');

const SPEECH = 'Good morning everyone, this is the weekly planning meeting.';

function isError(code, check = () => {}) {
  return (error) => {
    assert.ok(error instanceof VopraAudioError, `expected a VopraAudioError, got ${error}`);
    assert.equal(error.code, code, error.message);
    check(error);
    return true;
  };
}

describe('start-up and plain commands', () => {
  it('resolves after the ready event with its data, and answers ping', async (t) => {
    const { audio } = await client(t);
    assert.deepEqual(audio.ready, { version: VERSION, systemAudioAvailable: true });
    assert.deepEqual(await audio.ping(), { pong: true, version: VERSION });
  });

  it('resolves every command with its own result when many are in flight', async (t) => {
    const { audio } = await client(t);
    const [status, set, ping, mic, tab, devices] = await Promise.all([
      audio.getStatus(), audio.setConfig({ enableAGC: false }), audio.ping(), audio.getMicStatus(),
      audio.checkBrowserMeetingTab(), audio.listDevices(), audio.getStatus()]);
    assert.equal(status.agcEnabled, true);
    assert.deepEqual(set, { success: true });
    assert.equal(ping.pong, true);
    assert.equal(typeof mic.isMonitoring, 'boolean');
    assert.equal(typeof tab.found, 'boolean');
    assert.ok(Array.isArray(devices));
    assert.equal((await audio.getStatus()).agcEnabled, false);
  });

  it('rejects an unknown command with the program\'s message, the request id and the command', async (t) => {
    const { audio } = await client(t);
    await assert.rejects(audio.request('frobnicate'), isError('ERROR_REPLY', (error) => {
      assert.equal(error.message, 'Failed to parse message: unknown command "frobnicate"');
      assert.equal(error.command, 'frobnicate');
      assert.match(error.id, /^[0-9a-f-]{36}$/);
    }));
    assert.equal((await audio.ping()).pong, true);
  });

  it('gives an undecodable line\'s error to that line, not to the call behind it', async (t) => {
    const { audio } = await client(t);
    const cases = [
      ['garbage sent raw', () => audio.sendRaw('this is not json')],
      ['a request the program cannot decode', () => audio.setConfig({ sampleRate: 'fast' })],
      ['a command in the wrong case', () => audio.request('Ping')],
    ];
    for (const [name, send] of cases) {
      // Both lines are written before either reply is read.
      const [failed, ping] = await Promise.allSettled([send(), audio.ping()]);
      assert.equal(failed.status, 'rejected', name);
      assert.ok(failed.reason instanceof VopraAudioError, name);
      assert.match(failed.reason.message, /^Failed to parse message: /, name);
      assert.equal(ping.status, 'fulfilled', `${name}: ${ping.reason}`);
      assert.equal(ping.value.pong, true, name);
    }
    assert.deepEqual(await audio.sendRaw('{"id":"mine","command":"ping"}'), { pong: true, version: VERSION });
    // A rate out of range is refused under the request's own id.
    await assert.rejects(audio.setConfig({ sampleRate: 4000 }), isError('ERROR_REPLY', (error) => {
      assert.equal(error.message, 'Invalid config: "sampleRate" must be from 8000 to 192000 Hz, but is 4000');
      assert.equal(error.command, 'setConfig');
    }));
    await assert.rejects(audio.sendRaw('{"id":"a","command":"ping"}\n{"id":"b","command":"ping"}'), TypeError);
  });
});

describe('timeouts and the end of the program', () => {
  it('a call that times out leaves the next call its own reply', async (t) => {
    const { audio } = await client(t);
    const cases = [
      ['ping', () => audio.ping({ timeout: 200 })],
      // Its late reply carries the id "unknown", which says nothing about whose it is.
      ['raw line', () => audio.sendRaw('not a request', { timeout: 200 })],
    ];
    for (const [command, send] of cases) {
      // A stopped program answers nothing until it is continued.
      process.kill(audio.pid, 'SIGSTOP');
      try {
        await assert.rejects(send(), isError('TIMEOUT', (error) => assert.match(error.message, new RegExp(command))));
        const status = audio.getStatus({ timeout: 10000 });
        process.kill(audio.pid, 'SIGCONT');
        // The late reply comes first; it must not answer getStatus.
        const result = await status;
        assert.equal(result.isActive, false, command);
      } finally {
        process.kill(audio.pid, 'SIGCONT');
      }
    }
    assert.deepEqual(await audio.ping(), { pong: true, version: VERSION });
  });

  it('close() ends input and resolves with the exit code; later calls reject at once', async (t) => {
    const { audio } = await client(t);
    const exits = [];
    audio.on('exit', (code, signal) => exits.push([code, signal]));
    const pong = audio.ping();
    assert.equal(await audio.close(), 0);
    assert.equal((await pong).pong, true); // a line written before close is still answered
    assert.deepEqual(exits, [[0, null]]);
    await assert.rejects(audio.ping(), isError('CLOSED'));
  });

  it('a program killed mid-session rejects what is pending and emits exit', async (t) => {
    const { audio } = await client(t);
    assert.deepEqual(await audio.start({ enableAACRecording: false }, { timeout: 30000 }), { success: true });
    const exited = new Promise((resolve) => audio.once('exit', (code, signal) => resolve({ code, signal })));
    process.kill(audio.pid, 'SIGSTOP');
    const pending = [audio.getStatus(), audio.stop(), audio.ping({ timeout: 60000 })];
    const settled = Promise.allSettled(pending);
    audio.kill('SIGKILL');
    for (const outcome of await settled) {
      assert.equal(outcome.status, 'rejected');
      assert.ok(outcome.reason instanceof VopraAudioError);
      assert.equal(outcome.reason.code, 'EXITED');
      assert.match(outcome.reason.message, /SIGKILL/);
    }
    assert.deepEqual(await exited, { code: null, signal: 'SIGKILL' });
    await assert.rejects(audio.ping(), isError('CLOSED'));
  });

  it('rejects when the program exits before it is ready', async () => {
    await assert.rejects(require('..').spawnAudio({ binary: '/bin/false' }), isError('EXITED'));
  });
});

describe('a recording session', () => {
  it('streams audio, level and vad events, and reports the recordings on stop', async (t) => {
    const { audio, caches } = await client(t);
    const seen = { audio: [], level: [], diagnostic: [] };
    audio.on('audio', (data) => seen.audio.push(data));
    audio.on('level', (data) => seen.level.push(data));
    audio.on('diagnostic', (line, stream) => seen.diagnostic.push([stream, line]));
    const vad = [];
    const vadReader = (async () => {
      for await (const result of audio.events('vad')) vad.push(result);
    })();
    const recorded = new Promise((resolve) => audio.once('recorded', resolve));

    assert.deepEqual(await audio.start({ enableAACRecording: true }, { timeout: 30000 }), { success: true });
    playSpeech(t, SPEECH, 'micfeed');
    const heard = () => seen.audio.some((event) => event.source === 'microphone' && event.peak > 0.05);
    assert.ok(await waitUntil(() => heard() && vad.length > 10
      && seen.audio.some((event) => event.source === 'systemAudio'), 15000), 'no speech reached the events');
    const stop = await audio.stop({ timeout: 30000 });

    // The response and the "recorded" event name the same files, which exist.
    const event = await recorded;
    assert.deepEqual(stop, { success: true, outputURLs: event.outputURLs });
    assert.deepEqual(Object.keys(stop.outputURLs).sort(), ['mic', 'sys']);
    assert.match(event.sessionId, /^\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ$/);
    for (const [key, file] of Object.entries(stop.outputURLs)) {
      assert.ok(path.isAbsolute(file), file);
      assert.ok(file.startsWith(path.join(caches, 'vopra', 'audio-recordings')), file);
      assert.equal(path.basename(file), `vopra-audio-${event.sessionId}-${key}.m4a`);
      assert.ok(fs.statSync(file).size > 0, file);
    }

    // Samples decoded next to the original fields: one 16-bit value per sample, giving the event's levels.
    for (const data of seen.audio.filter((e) => e.source === 'microphone' && e.peak > 0.05).slice(0, 20)) {
      assert.ok(data.samples instanceof Int16Array);
      assert.equal(data.samples.length, data.sampleCount);
      assert.equal(typeof data.data, 'string');
      const floats = Array.from(data.samples, (value) => value / 32767);
      const rms = Math.sqrt(floats.reduce((sum, x) => sum + x * x, 0) / floats.length);
      const peak = Math.max(...floats.map(Math.abs));
      assert.ok(Math.abs(rms - data.rms) < 2e-4, `rms ${rms} vs ${data.rms}`);
      assert.ok(Math.abs(peak - data.peak) < 2e-4, `peak ${peak} vs ${data.peak}`);
    }
    for (const source of ['microphone', 'systemAudio']) {
      const levels = seen.level.filter((level) => level.source === source);
      assert.ok(levels.length > 0, source);
    }
    for (const result of vad) {
      assert.equal(typeof result.isSpeech, 'boolean');
      assert.ok(result.probability >= 0 && result.probability <= 1);
    }
    // "stop" writes its progress to standard error, which reaches the diagnostics and no call.
    assert.ok(seen.diagnostic.some(([stream, line]) => stream === 'stderr' && line.includes('stopSession')));

    assert.equal(await audio.close(), 0);
    await vadReader; // the iterator ends with the program
  });
});
