// Upload benchmark: our tus client against tus-js-client, each sending the same file to the same
// tus host of the stand-in service on loopback with 8 MiB pieces. Prints throughput and peak memory
// per run, the medians and their ratio. A measurement, not a test: nothing passes or fails on time.
//
//   (cd tools/bench/upload && npm ci)
//   ninja -C build upload_bench
//   node tools/bench/upload/bench.mjs --client build/tools/bench/upload/upload_bench [--mib 256] [--runs 3]

import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { once } from 'node:events';
import { mkdtemp, open, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { launch } from '../../standin/test-support/harness.js';

const HERE = dirname(fileURLToPath(import.meta.url));
const PIECE = 8 * 1024 * 1024;

const { values } = parseArgs({
  options: {
    client: { type: 'string' },
    mib: { type: 'string', default: '256' },
    runs: { type: 'string', default: '3' },
  },
});
if (!values.client) {
  console.error('usage: node bench.mjs --client <path to upload_bench> [--mib 256] [--runs 3]');
  process.exit(2);
}
const client = resolve(values.client);
const mib = Number(values.mib);
const runs = Number(values.runs);

// A file of pseudo-random bytes, written piece by piece so the driver stays small too.
async function makeFile(path, bytes) {
  const hash = createHash('sha256');
  const file = await open(path, 'w');
  for (let written = 0; written < bytes; written += PIECE) {
    const piece = randomBytes(Math.min(PIECE, bytes - written));
    hash.update(piece);
    await file.write(piece);
  }
  await file.close();
  return hash.digest('hex');
}

// A fresh published take of one player; gives that player's upload address.
async function uploadAddress(standin) {
  await standin.control('POST', '/reset');
  const { token } = await standin.user('bench');
  const call = async (method, path, body) => {
    const reply = await standin.api(method, path, { token, body });
    if (reply.status >= 300) throw new Error(`${method} ${path}: ${reply.status} ${reply.text}`);
    return reply.json;
  };
  const session = await call('POST', '/capture-sessions', {});
  await call('POST', `/capture-sessions/${session.id}/start`, {});
  await call('POST', `/capture-sessions/${session.id}/stop`, {});
  const published = await call('POST', `/capture-sessions/${session.id}/publish`, { title: 'Bench' });
  const take = published.takes.at(-1);
  const slot = take.uploads.find((u) => u.isMe);
  return call('GET', `/reviews/${take.reviewId}/povs/${slot.povId}/upload-url`);
}

async function run(command, args) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'inherit'], cwd: HERE });
  let out = '';
  child.stdout.on('data', (chunk) => { out += chunk; });
  const [code] = await once(child, 'exit');
  if (code !== 0) throw new Error(`${command} exited with ${code}`);
  return JSON.parse(out.trim().split('\n').at(-1));
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const work = await mkdtemp(join(tmpdir(), 'upload-bench-'));
const standin = await launch(['--data-dir', join(work, 'store')]);
try {
  const file = join(work, 'take.mp4');
  const bytes = mib * 1024 * 1024;
  const sha256 = await makeFile(file, bytes);
  const results = { lumenta: [], 'tus-js-client': [] };
  for (let i = 0; i < runs; i++) {
    for (const name of Object.keys(results)) {
      const address = await uploadAddress(standin);
      const measured = name === 'lumenta'
        ? await run(client, [file, address.uploadUrl, address.signature, String(address.expirationTimestamp),
          address.videoId, address.libraryId, 'Bench'])
        : await run(process.execPath, [join(HERE, 'tus_js_upload.mjs'), file, JSON.stringify(address), 'Bench',
          String(PIECE)]);
      const { completedUploads } = await standin.state();
      if (completedUploads.length !== 1 || completedUploads[0].sha256 !== sha256) {
        throw new Error(`${name}: the host does not hold the file byte for byte`);
      }
      const mibPerSecond = bytes / 1024 / 1024 / measured.seconds;
      results[name].push({ mibPerSecond, peakMiB: measured.peakRssKiB / 1024 });
      console.log(`${name.padEnd(14)} run ${i + 1}: ${mibPerSecond.toFixed(1)} MiB/s, peak RSS ${(measured.peakRssKiB / 1024).toFixed(1)} MiB`);
    }
  }
  const summary = Object.fromEntries(Object.entries(results).map(([name, rs]) => [name, {
    mibPerSecond: median(rs.map((r) => r.mibPerSecond)),
    peakMiB: median(rs.map((r) => r.peakMiB)),
  }]));
  console.log(`\n${mib} MiB, ${runs} runs each, medians:`);
  for (const [name, s] of Object.entries(summary)) {
    console.log(`${name.padEnd(14)} ${s.mibPerSecond.toFixed(1)} MiB/s, peak RSS ${s.peakMiB.toFixed(1)} MiB`);
  }
  const ours = summary.lumenta;
  const theirs = summary['tus-js-client'];
  console.log(`throughput ratio (lumenta / tus-js-client): ${(ours.mibPerSecond / theirs.mibPerSecond).toFixed(2)}`);
  console.log(`peak memory ratio (lumenta / tus-js-client): ${(ours.peakMiB / theirs.peakMiB).toFixed(2)}`);
} finally {
  await standin.stop();
  await rm(work, { recursive: true, force: true });
}
