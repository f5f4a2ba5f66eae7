'use strict';

// Clicks reported by the service reach the registered handler as the click payload.
// Each scenario runs in a fresh process: a registered handler keeps its event loop alive.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer, isolated, uuidPattern } = require('./support/harness');

describe('clicks', () => {
  let notificationServer;
  before(async () => { notificationServer = await startServer(); });
  after(async () => { await notificationServer?.stop(); });

  it('reaches the handler with the action key, a new identifier and empty user data', async () => {
    const payloads = await isolated(async (tg, { show, server, clickQueue }) => {
      const clicks = clickQueue();
      tg.setNotificationClickHandler(clicks.handler);
      const first = await show(tg, 'first', 'body');
      const second = await show(tg, 'second', 'body');
      await server.click(first.id, 'default');
      await server.click(second.id, 'snooze');
      return [await clicks.next(), await clicks.next()];
    });
    const [first, second] = payloads.map((text) => JSON.parse(text));
    assert.deepEqual(Object.keys(first).sort(), ['actionIdentifier', 'notificationId', 'userInfo']);
    assert.equal(first.actionIdentifier, 'default');
    assert.deepEqual(first.userInfo, {});
    assert.match(first.notificationId, uuidPattern);
    assert.equal(second.actionIdentifier, 'snooze');
    assert.match(second.notificationId, uuidPattern);
    assert.notEqual(first.notificationId, second.notificationId);
  });

  it('keeps the user data and takes a string "notificationId" as the identifier', async () => {
    const cases = [
      ['object kept', '{"meetingId":"m-1","nested":{"list":[1,"two",null],"ok":true}}', null,
        { meetingId: 'm-1', nested: { list: [1, 'two', null], ok: true } }],
      ['string notificationId names it', '{"notificationId":"rec-42","app":"calendar"}', 'rec-42',
        { notificationId: 'rec-42', app: 'calendar' }],
      ['number notificationId is not used', '{"notificationId":7}', null, { notificationId: 7 }],
      ['invalid JSON', '{"open": ', null, {}],
      ['JSON array', '[{"notificationId":"x"}]', null, {}],
      ['JSON string', '"{}"', null, {}],
      ['empty text', '', null, {}],
      ['not a string', 12345, null, {}],
      // Built in the child: too long for a command line.
      ['nesting too deep to handle safely', 'DEEP', null, {}],
    ];
    const payloads = await isolated(`async (tg, { show, server, clickQueue }) => {
      const clicks = clickQueue();
      tg.setNotificationClickHandler(clicks.handler);
      const results = [];
      for (let userData of ${JSON.stringify(cases.map((c) => c[1]))}) {
        if (userData === 'DEEP') userData = '{"a":'.repeat(100000) + '1' + '}'.repeat(100000);
        const call = await show(tg, 'title', 'body', userData);
        await server.click(call.id);
        results.push(await clicks.next());
      }
      return results;
    }`);
    cases.forEach(([name, , identifier, userInfo], i) => {
      const payload = JSON.parse(payloads[i]);
      assert.deepEqual(payload.userInfo, userInfo, name);
      if (identifier === null) assert.match(payload.notificationId, uuidPattern, name);
      else assert.equal(payload.notificationId, identifier, name);
      assert.equal(payload.actionIdentifier, 'default', name);
    });
  });

  it('a failing registration keeps the earlier handler; a later one replaces it', async () => {
    const result = await isolated(async (tg, { show, server, clickQueue }) => {
      const first = clickQueue();
      const second = clickQueue();
      tg.setNotificationClickHandler(first.handler);
      const errors = [];
      for (const args of [[], ['not a function']]) {
        try { tg.setNotificationClickHandler(...args); } catch (error) { errors.push(error.message); }
      }
      await server.click((await show(tg, 'to first', 'b', '{"notificationId":"one"}')).id);
      const toFirst = await first.next();

      tg.setNotificationClickHandler(second.handler);
      await server.click((await show(tg, 'to second', 'b', '{"notificationId":"two"}')).id);
      await server.click((await show(tg, 'to second', 'b', '{"notificationId":"three"}')).id);
      const toSecond = [await second.next(), await second.next()];
      return { errors, toFirst, toSecond, firstCount: first.received.length };
    });
    assert.equal(result.errors.length, 2);
    assert.equal(JSON.parse(result.toFirst).notificationId, 'one');
    assert.deepEqual(result.toSecond.map((p) => JSON.parse(p).notificationId), ['two', 'three']);
    assert.equal(result.firstCount, 1);
  });

  it('sends nothing for a click with no handler, or on a notification already closed', async () => {
    const received = await isolated(async (tg, { show, server, clickQueue }) => {
      const early = await show(tg, 'no handler yet', 'b', '{"notificationId":"early"}');
      await server.click(early.id);
      // The status call is answered after the click's signals, so they have been handled.
      tg.getAuthorizationStatus();

      const clicks = clickQueue();
      tg.setNotificationClickHandler(clicks.handler);
      const once = await show(tg, 'clicked once', 'b', '{"notificationId":"once"}');
      await server.click(once.id);
      await clicks.next();
      // The first click closed it; a second report for that id is not ours any more.
      await server.click(once.id);
      const marker = await show(tg, 'marker', 'b', '{"notificationId":"marker"}');
      await server.click(marker.id);
      await clicks.next();
      return clicks.received.map((p) => JSON.parse(p).notificationId);
    });
    assert.deepEqual(received, ['once', 'marker']);
  });
});
