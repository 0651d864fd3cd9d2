// Starts server.js as the project's tests do and gives small clients for its API, control and tus host.

import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

const SERVER = fileURLToPath(new URL('../server.js', import.meta.url));

export async function launch(extraArgs = []) {
  const child = spawn(process.execPath, [SERVER, '--port', '0', ...extraArgs], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const [first] = await Promise.race([
    once(lines, 'line'),
    once(child, 'exit').then(([code]) => { throw new Error(`stand-in exited with ${code}`); }),
  ]);
  const urls = JSON.parse(first);
  const standin = {
    child,
    urls,
    async api(method, path, { token, body, raw } = {}) {
      return call(method, `${urls.api}${path}`, { token, body, raw });
    },
    async control(method, path, body) {
      const reply = await call(method, `${urls.control}${path}`, { body });
      if (reply.status >= 400) throw new Error(`control ${method} ${path}: ${reply.status} ${reply.text}`);
      return reply.json;
    },
    async user(username) {
      return standin.control('POST', '/users', { username });
    },
    state() {
      return standin.control('GET', '/state');
    },
    async stop() {
      if (child.exitCode !== null) return child.exitCode;
      child.kill('SIGTERM');
      const [code] = await once(child, 'exit');
      return code;
    },
  };
  return standin;
}

async function call(method, url, { token, body, raw } = {}) {
  const headers = {};
  if (token) headers.Authorization = `Bearer ${token}`;
  let payload;
  if (raw !== undefined) {
    payload = raw;
  } else if (body !== undefined) {
    headers['Content-Type'] = 'application/json; charset=utf-8';
    payload = JSON.stringify(body);
  }
  const res = await fetch(url, { method, headers, body: payload, redirect: 'manual' });
  const text = await res.text();
  let json = null;
  try {
    json = text === '' ? null : JSON.parse(text);
  } catch {
    // Not JSON: the text is there.
  }
  return { status: res.status, headers: res.headers, text, json };
}

// The client's tus headers for an upload address the service handed out.
export function tusHeaders(address, extra = {}) {
  return {
    'Tus-Resumable': '1.0.0',
    AuthorizationSignature: address.signature,
    AuthorizationExpire: String(address.expirationTimestamp),
    VideoId: address.videoId,
    LibraryId: address.libraryId,
    ...extra,
  };
}

export async function tusCreate(address, length, title = 'alice') {
  const metadata = `filetype ${Buffer.from('video/mp4').toString('base64')},title ${Buffer.from(title).toString('base64')}`;
  return fetch(address.uploadUrl, {
    method: 'POST',
    headers: tusHeaders(address, { 'Upload-Length': String(length), 'Upload-Metadata': metadata }),
  });
}

export async function tusPatch(address, location, offset, piece) {
  return fetch(location, {
    method: 'PATCH',
    headers: tusHeaders(address, { 'Upload-Offset': String(offset), 'Content-Type': 'application/offset+octet-stream' }),
    body: piece,
  });
}

export async function tusOffset(address, location) {
  const res = await fetch(location, { method: 'HEAD', headers: tusHeaders(address) });
  return { status: res.status, offset: res.headers.get('upload-offset') };
}

export function sha256(buffer) {
  return createHash('sha256').update(buffer).digest('hex');
}

export function testBytes(length, seed = 1) {
  const bytes = Buffer.alloc(length);
  let x = seed;
  for (let i = 0; i < length; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    bytes[i] = x >>> 24;
  }
  return bytes;
}

// A signed-in pair in one session: alice hosts, bob has joined.
export async function sessionOfTwo(standin) {
  const alice = await standin.user('alice');
  const bob = await standin.user('bob');
  const created = await standin.api('POST', '/capture-sessions', { token: alice.token, body: {} });
  const joined = await standin.api('POST', '/capture-sessions/join', {
    token: bob.token, body: { inviteCode: created.json.inviteCode },
  });
  return { alice, bob, session: joined.json, id: created.json.id };
}
