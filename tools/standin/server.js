#!/usr/bin/env node
// Stand-in Korvala service for tests and local runs.
//
//   node server.js [--port N] [--host ADDR] [--tus-secret S] [--library-id ID] [--data-dir DIR]
//                  [--clock-offset-ms N] [--start-lead-ms N] [--stop-lead-ms N]
//
// Prints one JSON line with its addresses once it listens; stops on SIGTERM or SIGINT.

import { parseArgs } from 'node:util';
import { startStandin } from './lib/standin.js';

function fail(message) {
  process.stderr.write(`standin: ${message}\n`);
  process.exit(2);
}

function number(name, text, { integer = false } = {}) {
  if (text === undefined) return undefined;
  const value = Number(text);
  if (text.trim() === '' || !Number.isFinite(value) || (integer && !Number.isInteger(value))) {
    fail(`--${name} needs a number, got "${text}"`);
  }
  return value;
}

let args;
try {
  args = parseArgs({
    options: {
      port: { type: 'string', default: '0' },
      host: { type: 'string', default: '127.0.0.1' },
      'tus-secret': { type: 'string' },
      'library-id': { type: 'string', default: '100' },
      'data-dir': { type: 'string' },
      'clock-offset-ms': { type: 'string' },
      'start-lead-ms': { type: 'string' },
      'stop-lead-ms': { type: 'string' },
    },
    strict: true,
  }).values;
} catch (error) {
  fail(error.message);
}

const port = number('port', args.port, { integer: true });
if (port < 0 || port > 65535) fail('--port must be between 0 and 65535');
const settings = {};
for (const [flag, key] of [['clock-offset-ms', 'clockOffsetMs'], ['start-lead-ms', 'startLeadMs'], ['stop-lead-ms', 'stopLeadMs']]) {
  const value = number(flag, args[flag]);
  if (value !== undefined) settings[key] = value;
}
if ((settings.startLeadMs ?? 0) < 0 || (settings.stopLeadMs ?? 0) < 0) fail('leads cannot be negative');

// Without a given secret every run signs with a fresh random one: nothing outside needs to know it.
const tusSecret = args['tus-secret'] ?? process.env.STANDIN_TUS_SECRET ?? undefined;

let running;
try {
  running = await startStandin({
    host: args.host,
    port,
    tusSecret: tusSecret === '' ? undefined : tusSecret,
    libraryId: args['library-id'],
    dataDir: args['data-dir'] ?? null,
    settings,
  });
} catch (error) {
  fail(error.message);
}

const { api, web, control, tus } = running.urls;
process.stdout.write(`${JSON.stringify({ api, web, control, tus })}\n`);

let stopping = false;
async function stop() {
  if (stopping) return;
  stopping = true;
  await running.close();
  process.exit(0);
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
