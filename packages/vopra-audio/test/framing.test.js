'use strict';

// What the client does with lines the real program prints only now and then: diagnostics on standard
// output between messages, and session "error" events.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnAudio } = require('..');

const SCRIPTED = path.join(__dirname, 'support', 'scripted-program.js');

async function scripted(t) {
  const audio = await spawnAudio({ binary: process.execPath, args: [SCRIPTED] });
  t.after(() => audio.kill('SIGKILL'));
  return audio;
}

function event(type, data) {
  return JSON.stringify({ id: '0E9F1C2A-5B7D-4E3F-9A1B-2C3D4E5F6A7B', type: 'event', payload: { type, data } });
}

describe('lines between the replies', () => {
  it('sends non-message lines to diagnostic and gives the reply to its call', async (t) => {
    const audio = await scripted(t);
    const diagnostics = [];
    audio.on('diagnostic', (line, stream) => diagnostics.push([stream, line]));
    const printed = [
      '[MicrophoneCapture] engine started',
      '[1,2]',
      '{"id":"cut off',
      '',
      '{"id":"x","type":"mystery","payload":{}}',
    ];
    assert.deepEqual(await audio.setConfig({ print: printed }), { success: true });
    assert.deepEqual(diagnostics, printed.map((line) => ['stdout', line]));
  });

  it('emits the program\'s error events to listeners, and without one does not throw', async (t) => {
    const audio = await scripted(t);
    const unheard = event('error', { message: 'Audio capture error: device lost' });
    assert.deepEqual(await audio.setConfig({ print: [unheard] }), { success: true });

    const heard = [];
    audio.on('error', (data) => heard.push(data));
    await audio.setConfig({ print: [event('error', { message: 'Audio capture error: again' })] });
    assert.deepEqual(heard, [{ message: 'Audio capture error: again' }]);
  });

  it('emits an event of a name it does not know as "event" only', async (t) => {
    const audio = await scripted(t);
    const exits = [];
    const all = [];
    audio.on('exit', (...args) => exits.push(args));
    audio.on('event', (type, data) => all.push([type, data]));
    await audio.setConfig({ print: [event('exit', { code: 3 }), event('level', { rms: 0, peak: 1, source: 'microphone' })] });
    assert.deepEqual(exits, []);
    assert.deepEqual(all, [['exit', { code: 3 }], ['level', { rms: 0, peak: 1, source: 'microphone' }]]);
  });

  it('decodes audio samples little-endian, signed, from any offset, and keeps the fields', async (t) => {
    const audio = await scripted(t);
    const values = [0, 1, -1, 32767, -32768, 12345, -2];
    const bytes = Buffer.alloc(values.length * 2);
    values.forEach((value, i) => bytes.writeInt16LE(value, i * 2));
    const fields = { source: 'microphone', timestamp: 1.5, sampleCount: values.length, rms: 0.5, peak: 1,
      data: bytes.toString('base64') };
    const received = [];
    audio.on('audio', (data) => received.push(data));
    const iterator = audio.events('audio');
    await audio.setConfig({ print: [event('audio', fields), event('audio', { ...fields, sampleCount: 0, data: '' })] });
    assert.equal(received.length, 2);
    assert.deepEqual(Array.from(received[0].samples), values);
    assert.deepEqual({ ...received[0], samples: undefined }, { ...fields, samples: undefined });
    assert.equal(received[1].samples.length, 0);
    assert.deepEqual(Array.from((await iterator.next()).value.samples), values);
    await iterator.return();
  });
});
