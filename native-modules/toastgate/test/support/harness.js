'use strict';

// Test fixtures: the test notification server on the private session bus that
// run-tests.sh starts, its control methods, and child processes with a fresh addon.

const { spawn, execFile } = require('node:child_process');
const path = require('node:path');
const { promisify } = require('node:util');

const execFileP = promisify(execFile);

const packageDir = path.resolve(__dirname, '..', '..');
const serverScript = path.join(__dirname, 'notification_server.py');
const uuidPattern = /^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$/;

function requirePrivateBus() {
  if (!process.env.TOASTGATE_TEST_BUS) {
    throw new Error('run the tests through run-tests.sh: they need a private session bus');
  }
}

function dbusSend(dest, objectPath, member, args = []) {
  return execFileP('dbus-send', ['--session', '--print-reply=literal', `--dest=${dest}`, objectPath, member, ...args])
    .then(({ stdout }) => stdout.trim());
}

function control(method, ...args) {
  return dbusSend('org.freedesktop.Notifications', '/org/freedesktop/Notifications',
    `toastgate.test.Control.${method}`, args);
}

async function nameHasOwner(name) {
  const reply = await dbusSend('org.freedesktop.DBus', '/org/freedesktop/DBus',
    'org.freedesktop.DBus.NameHasOwner', [`string:${name}`]);
  return reply.endsWith('true');
}

// Starts the server; resolves once it owns org.freedesktop.Notifications.
function startServer() {
  requirePrivateBus();
  const child = spawn('/usr/bin/python3', [serverScript], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let output = '';
    child.stdout.on('data', (chunk) => {
      output += chunk;
      if (output.includes('ready\n')) resolve({ stop: () => stopServer(child) });
    });
    child.once('exit', (code) => reject(new Error(`notification server exited early (${code})`)));
  });
}

// Stops the server and waits until its name has left the bus.
async function stopServer(child) {
  if (child.exitCode === null && child.signalCode === null) {
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    await exited;
  }
  while (await nameHasOwner('org.freedesktop.Notifications')) {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

const server = {
  calls: async () => JSON.parse(await control('Calls')),
  click: (id, action = 'default') => control('Click', `uint32:${id}`, `string:${action}`),
  setAnswerDelay: (ms) => control('SetAnswerDelay', `uint32:${ms}`),
  waitGone: (connection) => control('WaitGone', `string:${connection}`),
};

// Shows a notification and returns the Notify call the server recorded for it.
// GetServerInformation goes out on the addon's connection after Notify, so once the
// status is back the server has handled the Notify.
async function show(toastgate, ...args) {
  if (toastgate.showNotification(...args) !== true) throw new Error('showNotification did not return true');
  toastgate.getAuthorizationStatus();
  const calls = await server.calls();
  return calls[calls.length - 1];
}

// A click handler whose payloads can be awaited one by one, in arrival order.
function clickQueue() {
  const received = [];
  const unread = [];
  const waiters = [];
  return {
    received,
    handler(payload) {
      received.push(payload);
      const waiter = waiters.shift();
      if (waiter) waiter(payload);
      else unread.push(payload);
    },
    next() {
      if (unread.length) return Promise.resolve(unread.shift());
      return new Promise((resolve) => waiters.push(resolve));
    },
  };
}

// Runs `scenario(toastgate, harness)` in a fresh node process and returns its result.
// A registered click handler keeps the event loop alive, so the child exits explicitly.
async function isolated(scenario, { env = {} } = {}) {
  requirePrivateBus();
  const code = `
    const harness = require(${JSON.stringify(__filename)});
    const toastgate = require(${JSON.stringify(packageDir)});
    (${scenario})(toastgate, harness).then(
      (result) => { process.stdout.write(JSON.stringify(result ?? null)); process.exit(0); },
      (error) => { console.error(error); process.exit(1); });`;
  const { stdout } = await execFileP(process.execPath, ['-e', code], {
    env: { ...process.env, ...env },
    timeout: 60_000,
  });
  return JSON.parse(stdout);
}

module.exports = { packageDir, uuidPattern, startServer, server, show, clickQueue, isolated, nameHasOwner };
