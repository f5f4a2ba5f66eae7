'use strict';

// One real daemon: dunst sends ActionInvoked only to the connection that called Notify.

const { it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { spawn, execFile } = require('node:child_process');
const { promisify } = require('node:util');
const { isolated, nameHasOwner } = require('./support/harness');

const execFileP = promisify(execFile);
const missing = !fs.existsSync('/usr/bin/dunst') ? 'needs dunst' : !process.env.DISPLAY ? 'needs a display (Xvfb)' : false;

it('dunst shows the notification and reports a click on it', { skip: missing }, async () => {
  const dunst = spawn('/usr/bin/dunst', ['-config', '/dev/null'], { stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = new Promise((resolve) => dunst.once('exit', resolve));
  try {
    while (!(await nameHasOwner('org.freedesktop.Notifications'))) {
      if (dunst.exitCode !== null) throw new Error(`dunst exited (${dunst.exitCode})`);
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
  }
});
