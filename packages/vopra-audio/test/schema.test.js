'use strict';

// The client's command and event lists are the protocol's, as protocol/schema.json states them.

const { it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { COMMANDS, EVENT_TYPES, VopraAudioClient } = require('..');

const schema = JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', '..', 'protocol', 'schema.json'), 'utf8'));

it('has one method per command of the schema, in its order, and knows its events', () => {
  assert.deepEqual(COMMANDS, schema.$defs.Command.enum);
  assert.deepEqual(Object.keys(schema.$defs.CommandResults.properties), schema.$defs.Command.enum);
  assert.deepEqual(EVENT_TYPES, schema.$defs.EventType.enum);
  assert.deepEqual(Object.keys(schema.$defs.Event.$defs), schema.$defs.EventType.enum);
  for (const command of COMMANDS) assert.equal(typeof VopraAudioClient.prototype[command], 'function', command);
});
