'use strict';

// A client for VopraAudioCLI: one JSON object per line on its standard streams. Framing (lines,
// diagnostics) is handled in `onStdoutLine`, matching replies to calls in `onReply`, events in `onEvent`.

const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');
const { randomUUID } = require('node:crypto');
const readline = require('node:readline');
const os = require('node:os');
const fs = require('node:fs');
const path = require('node:path');

const COMMANDS = Object.freeze([
  'start',
  'stop',
  'checkPermissions',
  'requestPermissions',
  'requestMicrophonePermission',
  'requestSystemAudioPermission',
  'listDevices',
  'setConfig',
  'getStatus',
  'ping',
  'startMicMonitor',
  'stopMicMonitor',
  'getMicStatus',
  'getFrontmostApp',
  'startAudioSessionMonitor',
  'stopAudioSessionMonitor',
  'getActiveRecordings',
  'checkBrowserMeetingTab',
  'checkAccessibilityPermission',
  'requestAccessibilityPermission',
]);

// The only commands that read "config".
const CONFIG_COMMANDS = new Set(['start', 'setConfig']);

const EVENT_TYPES = Object.freeze(['ready', 'audio', 'level', 'vad', 'error', 'recorded', 'micState', 'audioSession']);
const KNOWN_EVENTS = new Set(EVENT_TYPES);

// After the process has exited, how long to wait for the rest of its output before settling anyway (a
// child of the program may still hold the pipe).
const OUTPUT_GRACE_MS = 1000;
const DEFAULT_READY_TIMEOUT_MS = 10000;
const PROGRAM = 'VopraAudioCLI';

class VopraAudioError extends Error {
  /**
   * @param {string} message
   * @param {{ id?: string, command?: string, code?: string, cause?: unknown }} [details]
   */
  constructor(message, { id, command, code = 'ERROR_REPLY', cause } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = 'VopraAudioError';
    this.id = id;
    this.command = command;
    this.code = code;
  }
}

/** The samples of an "audio" event's base64 text: 16-bit signed, little-endian. */
function decodeSamples(base64) {
  const bytes = Buffer.from(base64, 'base64');
  const samples = new Int16Array(bytes.length >> 1);
  // A fresh, aligned buffer: the decoded Buffer may sit at an odd offset of Node's pool.
  new Uint8Array(samples.buffer).set(bytes.subarray(0, samples.length * 2));
  if (os.endianness() === 'BE') {
    const view = new DataView(samples.buffer);
    for (let i = 0; i < samples.length; i++) samples[i] = view.getInt16(i * 2, true);
  }
  return samples;
}

class VopraAudioClient extends EventEmitter {
  constructor(child) {
    super();
    this.child = child;
    this.pid = child.pid;
    this.binary = undefined; // the program's path, as spawnAudio found it
    this.ready = undefined;
    this.exitCode = undefined;
    this.signalCode = undefined;
    this.pending = []; // calls in the order their lines were written; replies come in that order
    this.inputEnded = false;
    this.exited = false;
    this.finished = false;
    this.waiters = new Set(); // open events() iterators, ended when the process goes
    this.finishedPromise = new Promise((resolve) => { this.resolveFinished = resolve; });

    child.stdin.on('error', () => {}); // EPIPE after the program died: the exit path reports it
    // A program that could not be started never exits; spawnAudio reports why.
    child.on('error', () => { if (child.pid === undefined) this.onFinished(null, null); });
    const stdout = readline.createInterface({ input: child.stdout, crlfDelay: Infinity });
    stdout.on('line', (line) => this.onStdoutLine(line));
    const stdoutEnded = new Promise((resolve) => stdout.on('close', resolve));
    const stderr = readline.createInterface({ input: child.stderr, crlfDelay: Infinity });
    stderr.on('line', (line) => this.emit('diagnostic', line, 'stderr'));

    child.on('exit', (code, signal) => {
      this.exited = true;
      this.exitCode = code;
      this.signalCode = signal;
      // Replies still in the pipe settle their calls before the leftovers are rejected.
      const grace = new Promise((resolve) => setTimeout(resolve, OUTPUT_GRACE_MS).unref());
      Promise.race([stdoutEnded, grace]).then(() => this.onFinished(code, signal));
    });
  }

  onStdoutLine(line) {
    // The program prints diagnostics of a few components between its messages; none starts with "{".
    if (!line.startsWith('{')) {
      this.emit('diagnostic', line, 'stdout');
      return;
    }
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      this.emit('diagnostic', line, 'stdout');
      return;
    }
    if (message === null || typeof message !== 'object' || Array.isArray(message)) {
      this.emit('diagnostic', line, 'stdout');
      return;
    }
    switch (message.type) {
    case 'response':
    case 'error':
      this.onReply(message);
      break;
    case 'event':
      this.onEvent(message);
      break;
    default:
      this.emit('diagnostic', line, 'stdout');
    }
  }

  onReply(message) {
    let index = this.pending.findIndex((call) => call.id === message.id);
    // A line the program could not decode is answered with the id "unknown"; it answers the oldest line.
    if (index < 0 && message.type === 'error' && message.id === 'unknown' && this.pending.length > 0) index = 0;
    if (index < 0) return; // nothing waits for it (its call was never made by this client)
    // Replies come in request order, so calls older than this one will get none.
    const skipped = this.pending.splice(0, index);
    const [call] = this.pending.splice(0, 1);
    for (const older of skipped) {
      older.settle(null, new VopraAudioError(`No reply to "${older.command ?? 'raw line'}": the program answered a later request`,
        { id: older.id, command: older.command, code: 'NO_REPLY' }));
    }
    if (message.type === 'response') {
      call.settle(message.payload, null);
    } else {
      const text = message.payload && typeof message.payload.message === 'string'
        ? message.payload.message : JSON.stringify(message.payload);
      call.settle(null, new VopraAudioError(text, { id: call.id ?? message.id, command: call.command, code: 'ERROR_REPLY' }));
    }
  }

  onEvent(message) {
    const payload = message.payload;
    if (payload === null || typeof payload !== 'object' || typeof payload.type !== 'string') {
      this.emit('diagnostic', JSON.stringify(message), 'stdout');
      return;
    }
    let data = payload.data;
    if (payload.type === 'audio' && data && typeof data.data === 'string') {
      data = { ...data, samples: decodeSamples(data.data) };
    }
    if (payload.type === 'ready') this.ready = data;
    // Only the protocol's names: a new one must not pose as 'exit' or 'diagnostic'. An EventEmitter
    // throws an 'error' nobody listens to, and the program's error events must not take the host down.
    const known = KNOWN_EVENTS.has(payload.type);
    if (known && (payload.type !== 'error' || this.listenerCount('error') > 0)) this.emit(payload.type, data, message);
    this.emit('event', payload.type, data, message);
  }

  onFinished(code, signal) {
    if (this.finished) return;
    this.finished = true;
    this.inputEnded = true;
    const how = signal ? `signal ${signal}` : `code ${code}`;
    for (const call of this.pending.splice(0)) {
      call.settle(null, new VopraAudioError(`VopraAudioCLI exited (${how}) before replying to "${call.command ?? 'raw line'}"`,
        { id: call.id, command: call.command, code: 'EXITED' }));
    }
    for (const waiter of this.waiters) waiter.end();
    this.emit('exit', code, signal);
    this.resolveFinished(code);
  }

  /**
   * Sends one request and resolves with its reply's payload.
   * @param {string} command
   * @param {object|null} [config]
   * @param {{ timeout?: number }} [options]
   */
  request(command, config, options = {}) {
    const message = { id: randomUUID(), command };
    if (config !== undefined) message.config = config;
    return this.send(JSON.stringify(message), message.id, command, options);
  }

  /**
   * Writes one line as it is and resolves with the reply to it, like request(). For lines the host builds
   * itself; the reply is told by the line's "id", or by its place when the program could not decode it.
   * @param {string} line
   * @param {{ timeout?: number }} [options]
   */
  sendRaw(line, options = {}) {
    if (typeof line !== 'string' || /[\n\r]/.test(line)) {
      return Promise.reject(new TypeError('sendRaw takes one line of text without line breaks'));
    }
    let id;
    let command;
    try {
      const value = JSON.parse(line);
      if (typeof value?.id === 'string') id = value.id;
      if (typeof value?.command === 'string') command = value.command;
    } catch {
      // Not JSON: the program answers with the id "unknown".
    }
    return this.send(line, id, command, options);
  }

  send(line, id, command, options) {
    const label = command ?? 'raw line';
    return new Promise((resolve, reject) => {
      if (this.inputEnded) {
        const reason = this.finished ? 'has exited' : 'input is closed';
        reject(new VopraAudioError(`Cannot send "${label}": VopraAudioCLI ${reason}`, { id, command, code: 'CLOSED' }));
        return;
      }
      const call = {
        id,
        command,
        settled: false,
        timer: undefined,
        settle(value, error) {
          if (this.settled) return;
          this.settled = true;
          clearTimeout(this.timer);
          if (error) reject(error); else resolve(value);
        },
      };
      if (options.timeout !== undefined) {
        // The call stays queued: its late reply must still be recognised as its own.
        call.timer = setTimeout(() => call.settle(null, new VopraAudioError(
          `No reply to "${label}" within ${options.timeout} ms`, { id, command, code: 'TIMEOUT' })), options.timeout);
      }
      this.pending.push(call);
      this.child.stdin.write(`${line}\n`);
    });
  }

  /**
   * The events of one type as an async iterator; it ends when the program exits.
   * @param {string} type
   */
  events(type) {
    const queue = [];
    let wake = null;
    let ended = this.finished;
    const listener = (data) => {
      queue.push(data);
      if (wake) { wake(); wake = null; }
    };
    const waiter = {
      end: () => {
        ended = true;
        if (wake) { wake(); wake = null; }
      },
    };
    const stop = () => {
      this.off(type, listener);
      this.waiters.delete(waiter);
      ended = true;
    };
    this.on(type, listener);
    this.waiters.add(waiter);
    return {
      [Symbol.asyncIterator]() { return this; },
      next: async () => {
        while (queue.length === 0 && !ended) await new Promise((resolve) => { wake = resolve; });
        if (queue.length > 0) return { value: queue.shift(), done: false };
        stop();
        return { value: undefined, done: true };
      },
      return: async () => {
        stop();
        queue.length = 0;
        return { value: undefined, done: true };
      },
    };
  }

  /** Ends standard input (the program's only way to end) and resolves with its exit code. */
  close() {
    if (!this.inputEnded) {
      this.inputEnded = true;
      this.child.stdin.end();
    }
    return this.finishedPromise;
  }

  /** Sends a signal to the program. */
  kill(signal = 'SIGTERM') {
    return this.child.kill(signal);
  }
}

for (const command of COMMANDS) {
  Object.defineProperty(VopraAudioClient.prototype, command, {
    value: CONFIG_COMMANDS.has(command)
      ? function (config, options) { return this.request(command, config, options); }
      : function (options) { return this.request(command, undefined, options); },
    writable: true,
    configurable: true,
  });
}

/** The first executable file named `name` in the directories of `searchPath`, or undefined. */
function findOnPath(name, searchPath = '') {
  for (const directory of searchPath.split(path.delimiter)) {
    if (!directory) continue; // an empty entry would mean the working directory, which a host never means
    const candidate = path.join(directory, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      if (fs.statSync(candidate).isFile()) return candidate;
    } catch {
      // not there, or not executable: the next directory
    }
  }
  return undefined;
}

/**
 * The program to start and where its name came from: the `binary` option, else VOPRA_AUDIO_CLI, else
 * VopraAudioCLI on the PATH the program will get.
 */
function locateProgram(binary, env) {
  if (binary !== undefined) return { file: binary, from: 'the binary option' };
  const variable = env.VOPRA_AUDIO_CLI;
  if (variable) return { file: variable, from: 'VOPRA_AUDIO_CLI' };
  const found = findOnPath(PROGRAM, env.PATH);
  if (found) return { file: found, from: 'PATH' };
  throw new VopraAudioError(`${PROGRAM} not found: pass { binary }, set VOPRA_AUDIO_CLI, or put ${PROGRAM} on PATH `
    + '(the Debian package installs /usr/bin/VopraAudioCLI)', { code: 'NOT_FOUND' });
}

/**
 * Starts VopraAudioCLI and resolves, after its ready event, with a client.
 * @param {{ binary?: string, env?: object, args?: string[], readyTimeout?: number }} [options]
 */
function spawnAudio({ binary, env, args = [], readyTimeout = DEFAULT_READY_TIMEOUT_MS } = {}) {
  return new Promise((resolve, reject) => {
    const childEnv = { ...process.env, ...env };
    let program;
    let child;
    const cannotStart = (reason, cause) => new VopraAudioError(
      `Cannot start ${PROGRAM} from ${program.from} (${JSON.stringify(program.file)}): ${reason}`,
      { code: 'SPAWN_FAILED', cause });
    const onSpawnError = (error) => {
      cleanUp();
      reject(cannotStart(error.code ?? error.message, error));
    };
    try {
      program = locateProgram(binary, childEnv);
      if (typeof program.file !== 'string' || program.file === '') {
        reject(cannotStart('not a path'));
        return;
      }
      child = spawn(program.file, args, { env: childEnv, stdio: ['pipe', 'pipe', 'pipe'] });
    } catch (error) {
      // A path or arguments that spawn refuses outright (a NUL byte, a number): the caller's mistake, told as
      // this client's error like every other way of failing to start.
      reject(error instanceof VopraAudioError ? error : cannotStart(error.code ?? error.message, error));
      return;
    }
    child.on('error', onSpawnError); // before the client's own handler, so the cause is what rejects
    const client = new VopraAudioClient(child);
    client.binary = program.file;
    const early = [];
    const keep = (line, stream) => early.push(`${stream}: ${line}`);
    let timer;
    const cleanUp = () => {
      clearTimeout(timer);
      client.off('ready', onReady);
      client.off('exit', onExit);
      client.off('diagnostic', keep);
      child.off('error', onSpawnError);
    };
    const onReady = () => {
      cleanUp();
      resolve(client);
    };
    const onExit = (code, signal) => {
      cleanUp();
      const how = signal ? `signal ${signal}` : `code ${code}`;
      const tail = early.slice(-5).join('\n');
      reject(new VopraAudioError(`VopraAudioCLI exited (${how}) before it was ready${tail ? `:\n${tail}` : ''}`,
        { code: 'EXITED' }));
    };
    client.on('ready', onReady);
    client.on('exit', onExit);
    client.on('diagnostic', keep);
    timer = setTimeout(() => {
      cleanUp();
      child.kill('SIGKILL');
      reject(new VopraAudioError(`VopraAudioCLI was not ready within ${readyTimeout} ms`, { code: 'TIMEOUT' }));
    }, readyTimeout);
  });
}

module.exports = { spawnAudio, VopraAudioClient, VopraAudioError, decodeSamples, COMMANDS, EVENT_TYPES };
