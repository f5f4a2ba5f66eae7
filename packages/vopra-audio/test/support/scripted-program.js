'use strict';

// Stands in for VopraAudioCLI where the real one cannot be made to print something on demand: it writes
// the ready line, then answers each line with what the line asks it to print before its reply.

const readline = require('node:readline');

const out = (line) => process.stdout.write(`${line}\n`);
out('{"id":"init","type":"event","payload":{"type":"ready","data":{"version":"1.0.0","systemAudioAvailable":true}}}');
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const request = JSON.parse(line);
  for (const text of request.config?.print ?? []) out(text);
  out(JSON.stringify({ id: request.id, type: 'response', payload: { success: true } }));
});
