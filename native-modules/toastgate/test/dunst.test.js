'use strict';

// One real daemon: dunst sends ActionInvoked only to the connection that called Notify.

const { it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFile } = require('node:child_process');
const { promisify } = require('node:util');
const { isolated, nameHasOwner } = require('./support/harness');

const execFileP = promisify(execFile);
const missing = !fs.existsSync('/usr/bin/dunst') ? 'needs dunst' : !process.env.DISPLAY ? 'needs a display (Xvfb)' : false;

it('dunst shows the notification and reports a click on it', { skip: missing }, async () => {
  // An empty config of its own (it cannot read /dev/null as one); its warnings (no icon theme here) go to a
  // log that a failure shows.
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'toastgate-dunst-'));
  fs.writeFileSync(path.join(folder, 'dunstrc'), '');
  const log = fs.openSync(path.join(folder, 'dunst.log'), 'w');
  const dunst = spawn('/usr/bin/dunst', ['-config', path.join(folder, 'dunstrc')], { stdio: ['ignore', 'ignore', log] });
  fs.closeSync(log);
  const dunstLog = () => fs.readFileSync(path.join(folder, 'dunst.log'), 'utf8');
  const exited = new Promise((resolve) => dunst.once('exit', resolve));
  try {
    while (!(await nameHasOwner('org.freedesktop.Notifications'))) {
      if (dunst.exitCode !== null) throw new Error(`dunst exited (${dunst.exitCode}): ${dunstLog()}`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    const result = await isolated(async (tg, { clickQueue }) => {
      const { execFileSync } = require('node:child_process');
      const clicks = clickQueue();
      tg.setNotificationClickHandler(clicks.handler);
      const status = tg.getAuthorizationStatus();
      tg.showNotification('Meeting detected', 'Start recording?', '{"notificationId":"rec-7","meeting":"standup"}');
      tg.getAuthorizationStatus();
      // dunst puts a new notification on screen in its next main-loop turn.
      let displayed = '0';
      for (let tries = 0; tries < 250 && displayed !== '1'; tries++) {
        displayed = execFileSync('dunstctl', ['count', 'displayed']).toString().trim();
        if (displayed !== '1') await new Promise((resolve) => setTimeout(resolve, 20));
      }
      execFileSync('dunstctl', ['action', '0']);
      return { status, displayed, payload: JSON.parse(await clicks.next()) };
    });
    assert.equal(result.status, 'authorized');
    assert.equal(result.displayed, '1');
    assert.deepEqual(result.payload, {
      actionIdentifier: 'default',
      notificationId: 'rec-7',
      userInfo: { notificationId: 'rec-7', meeting: 'standup' },
    });
  } finally {
    dunst.kill('SIGTERM');
    await exited;
    fs.rmSync(folder, { recursive: true, force: true });
  }
});
