'use strict';

// The addon's thread and connection end with the environment that loaded it, and a
// process may exit at any time while the thread is busy.

const { it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const { promisify } = require('node:util');
const { Worker } = require('node:worker_threads');
const { startServer, server, isolated, packageDir } = require('./support/harness');

const execFileP = promisify(execFile);

let notificationServer;
before(async () => { notificationServer = await startServer(); });
after(async () => { await notificationServer?.stop(); });

it('a terminated worker leaves the bus, and the main thread\'s addon keeps working', async () => {
  const worker = new Worker(`
    const { parentPort } = require('node:worker_threads');
    const toastgate = require(${JSON.stringify(packageDir)});
    toastgate.setNotificationClickHandler(() => {});
    toastgate.showNotification('from a worker', 'body');
    toastgate.getAuthorizationStatus();
    parentPort.postMessage('shown');
  `, { eval: true });
  await new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); });
  const calls = await server.calls();
  const workerConnection = calls[calls.length - 1].sender;

  await worker.terminate();
  // Answers only once the worker's connection has left the bus.
  await server.waitGone(workerConnection);
  await server.click(calls[calls.length - 1].id);

  const toastgate = require('toastgate');
  assert.equal(toastgate.getAuthorizationStatus(), 'authorized');
});

it('process.exit() while clicks are being delivered exits cleanly', async () => {
  const result = await isolated(async (tg, { show, server }) => {
    tg.setNotificationClickHandler(() => {});
    const calls = [];
    for (let i = 0; i < 5; i++) calls.push(await show(tg, `n${i}`, 'b'));
    await Promise.all(calls.map((call) => server.click(call.id)));
    return 'exiting';
  });
  assert.equal(result, 'exiting');
});

it('a process that used the addon ends by itself when its work is done', async () => {
  const { stdout } = await execFileP(process.execPath, ['-e', `
    const toastgate = require(${JSON.stringify(packageDir)});
    toastgate.showNotification('t', 'b');
    console.log(toastgate.getAuthorizationStatus());
  `], { timeout: 30_000 });
  assert.equal(stdout.trim(), 'authorized');
});
