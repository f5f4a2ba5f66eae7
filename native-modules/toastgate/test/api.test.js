'use strict';

// Arguments, the Notify call that reaches the service, and the permission status,
// in this process (no click handler here: it would keep the process alive).

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer, server, show, isolated } = require('./support/harness');

const toastgate = require('toastgate');

describe('argument checks', () => {
  it('exports the four functions', () => {
    assert.deepEqual(Object.keys(toastgate),
      ['requestAuthorization', 'getAuthorizationStatus', 'showNotification', 'setNotificationClickHandler']);
    for (const name of Object.keys(toastgate)) assert.equal(typeof toastgate[name], 'function', name);
  });

  const cases = [
    ['showNotification', [], 'showNotification requires title and body'],
    ['showNotification', ['title only'], 'showNotification requires title and body'],
    ['setNotificationClickHandler', [], 'setNotificationClickHandler requires one callback argument'],
    ['setNotificationClickHandler', ['not a function'], 'setNotificationClickHandler expects a function'],
    ['setNotificationClickHandler', [undefined], 'setNotificationClickHandler expects a function'],
    ['setNotificationClickHandler', [{ call() {} }], 'setNotificationClickHandler expects a function'],
  ];
  for (const [name, args, message] of cases) {
    it(`${name}(${args.map((a) => typeof a).join(', ')}) throws "${message}"`, () => {
      assert.throws(() => toastgate[name](...args), (error) => {
        assert.equal(error.constructor, TypeError);
        assert.equal(error.message, message);
        assert.equal(error.code, undefined);
        return true;
      });
    });
  }
});

describe('with the notification service', () => {
  let notificationServer;
  before(async () => { notificationServer = await startServer(); });
  after(async () => { await notificationServer?.stop(); });

  it('sends Notify with the title as summary, the body, a default action, the sound hint and no expiry override', async () => {
    const call = await show(toastgate, 'Meeting detected', 'Start recording?');
    assert.equal(call.summary, 'Meeting detected');
    assert.equal(call.body, 'Start recording?');
    assert.equal(call.replacesId, 0);
    assert.equal(call.actions[0], 'default');
    assert.equal(call.actions.length, 2);
    assert.equal(typeof call.hints['sound-name'], 'string');
    assert.notEqual(call.hints['sound-name'], '');
    assert.equal(call.expireTimeout, -1);
  });

  const texts = [
    ['non-string title reads as empty', [42, 'body'], '', 'body'],
    ['non-string body reads as empty', ['title', { body: 1 }], 'title', ''],
    ['undefined title reads as empty', [undefined, 'body'], '', 'body'],
    ['text beyond ASCII and line breaks pass unchanged', ['Réunion ✓ 会議', 'line one\nline two'], 'Réunion ✓ 会議', 'line one\nline two'],
    ['arguments beyond the third are ignored', ['t', 'b', '{}', 'extra', 5], 't', 'b'],
  ];
  for (const [name, args, summary, body] of texts) {
    it(name, async () => {
      const call = await show(toastgate, ...args);
      assert.equal(call.summary, summary);
      assert.equal(call.body, body);
    });
  }

  it('reports "authorized" and grants the permission when the service answers', () => {
    assert.equal(toastgate.getAuthorizationStatus(), 'authorized');
    assert.equal(toastgate.getAuthorizationStatus('ignored', 1), 'authorized');
    assert.equal(toastgate.requestAuthorization(), true);
  });

  it('reports "unknown" when the service answers after 2 s, yet grants within 30 s', async () => {
    await server.setAnswerDelay(3000);
    try {
      assert.equal(toastgate.getAuthorizationStatus(), 'unknown');
      assert.equal(toastgate.requestAuthorization(), true);
    } finally {
      await server.setAnswerDelay(0);
    }
    // The late answers left nothing behind that changes later results.
    assert.equal(toastgate.getAuthorizationStatus(), 'authorized');
  });

  it('reports "denied" once the service has left the bus, and still returns true from showNotification', async () => {
    await notificationServer.stop();
    assert.equal(toastgate.getAuthorizationStatus(), 'denied');
    assert.equal(toastgate.requestAuthorization(), false);
    assert.equal(toastgate.showNotification('nobody listens', 'body'), true);
  });
});

it('without a session bus: "denied", no permission, and showNotification still returns true', async () => {
  const result = await isolated(async (tg) => [
    tg.getAuthorizationStatus(), tg.requestAuthorization(), tg.showNotification('t', 'b'),
  ], { env: { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/toastgate-test-bus' } });
  assert.deepEqual(result, ['denied', false, true]);
});
