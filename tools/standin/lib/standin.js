// One HTTP server carrying the API (/api), the web pages (/companion/authorize), the tus upload host
// (/tus/uploads) and the control interface for tests (/__control).

import { randomBytes } from 'node:crypto';
import http from 'node:http';
import { mkdtemp, mkdir, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { FaultBook, drawDelay } from './faults.js';
import {
  HttpError, hostForUrl, parseJsonObject, readBody, sendEmpty, sendErrorKey, sendJson, sendText,
} from './http.js';
import { KorvalaService } from './service.js';
import { TusHost } from './tus-host.js';

export const API_PREFIX = '/api';
export const CONTROL_PREFIX = '/__control';
export const TUS_PATH = '/tus/uploads';
const CONTROL_BODY_LIMIT = 1024 * 1024;
const REQUEST_LOG_SIZE = 1000;

export async function startStandin({
  host = '127.0.0.1', port = 0, tusSecret = randomBytes(32).toString('hex'), libraryId = '100', dataDir = null,
  settings = {},
} = {}) {
  const ownsDataDir = dataDir === null;
  const directory = ownsDataDir ? await mkdtemp(join(tmpdir(), 'korvala-standin-')) : dataDir;
  if (!ownsDataDir) await mkdir(directory, { recursive: true });

  const standin = new Standin({ directory, tusSecret, libraryId, settings });
  const server = http.createServer((req, res) => {
    standin.dispatch(req, res).catch((error) => standin.fail(res, error));
  });
  server.keepAliveTimeout = 5000;
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve();
    });
  });
  const origin = `http://${hostForUrl(host)}:${server.address().port}`;
  standin.setOrigin(origin);

  return {
    urls: {
      api: `${origin}${API_PREFIX}`,
      web: origin,
      control: `${origin}${CONTROL_PREFIX}`,
      tus: `${origin}${TUS_PATH}`,
    },
    standin,
    async close() {
      server.close();
      server.closeAllConnections();
      if (ownsDataDir) await rm(directory, { recursive: true, force: true });
    },
  };
}

class Standin {
  constructor({ directory, tusSecret, libraryId, settings }) {
    this.faults = new FaultBook();
    this.requests = [];
    this.service = new KorvalaService({
      settings,
      libraryId,
      tusSecret,
      tus: { isVideoComplete: (videoId) => this.tus.isVideoComplete(videoId) },
      uploadUrl: null,
    });
    this.tus = new TusHost({
      directory,
      path: TUS_PATH,
      secret: tusSecret,
      libraryId,
      nowMs: () => this.service.nowMs(),
      lookupVideo: (videoId) => this.service.videos.get(videoId),
    });
  }

  setOrigin(origin) {
    this.service.uploadUrl = `${origin}${TUS_PATH}`;
  }

  fail(res, error) {
    if (res.headersSent || res.destroyed) {
      res.destroy();
      return;
    }
    if (error instanceof HttpError) {
      sendErrorKey(res, error.status, error.key);
      return;
    }
    process.stderr.write(`standin: ${error?.stack ?? error}\n`);
    sendErrorKey(res, 500, 'errors.internal');
  }

  logRequest(req, path, search) {
    const entry = { method: req.method, path, query: search, status: null, userId: null, fault: null, atMs: Date.now() };
    this.requests.push(entry);
    if (this.requests.length > REQUEST_LOG_SIZE) this.requests.shift();
    req.res?.once('finish', () => {
      entry.status = req.res.statusCode;
      entry.userId = req.standinUserId ?? null;
    });
    return entry;
  }

  async dispatch(req, res) {
    req.res = res;
    const url = new URL(req.url, 'http://standin');
    const path = url.pathname;
    if (path === CONTROL_PREFIX || path.startsWith(`${CONTROL_PREFIX}/`)) {
      await this.control(req, res, path.slice(CONTROL_PREFIX.length) || '/');
      return;
    }

    const entry = this.logRequest(req, path, url.search);
    const fault = this.faults.take(req.method, path);
    if (fault) {
      entry.fault = fault.id;
      const wait = drawDelay(fault.delayMs, fault.jitterMs);
      if (wait > 0) await sleep(wait);
      if (fault.answerDelayMs > 0) holdAnswer(res, drawDelay(fault.answerDelayMs, fault.jitterMs));
      if (fault.cut) {
        req.socket.destroy();
        return;
      }
      if (fault.status !== null) {
        req.resume();
        sendFault(res, fault);
        return;
      }
      if (res.destroyed) return;
    }

    if (path === API_PREFIX || path.startsWith(`${API_PREFIX}/`)) {
      await this.service.handleApi(req, res, path.slice(API_PREFIX.length) || '/', url.searchParams);
    } else if (path === '/companion/authorize') {
      req.resume();
      if (req.method !== 'GET') throw new HttpError(405, 'errors.methodNotAllowed');
      this.service.handleAuthorize(res, url.searchParams);
    } else if (this.tus.owns(path)) {
      await this.tus.handle(req, res, path, fault);
    } else {
      req.resume();
      throw new HttpError(404, 'errors.notFound');
    }
  }

  // ---- control interface ----------------------------------------------------------------------

  async control(req, res, path) {
    const raw = await readBody(req, CONTROL_BODY_LIMIT);
    const body = () => parseJsonObject(raw);
    const route = `${req.method} ${path}`;
    const service = this.service;

    if (route === 'GET /state') {
      sendJson(res, 200, await this.snapshot());
    } else if (route === 'POST /users') {
      const { username, id, token } = body();
      sendJson(res, 201, service.addUser({ username, id, token }));
    } else if (route === 'POST /tokens') {
      const { userId, token } = body();
      sendJson(res, 201, { userId, token: service.addToken(userId, token) });
    } else if (req.method === 'DELETE' && path.startsWith('/tokens/')) {
      const token = decodeURIComponent(path.slice('/tokens/'.length));
      if (!service.revokeToken(token)) throw new HttpError(404, 'errors.tokenNotFound');
      sendEmpty(res, 204);
    } else if (route === 'GET /settings') {
      sendJson(res, 200, { ...service.settings });
    } else if (route === 'POST /settings') {
      sendJson(res, 200, service.setSettings(body()));
    } else if (route === 'GET /faults') {
      sendJson(res, 200, this.faults.list());
    } else if (route === 'POST /faults') {
      sendJson(res, 201, this.faults.add(body()));
    } else if (route === 'DELETE /faults') {
      this.faults.clear();
      sendEmpty(res, 204);
    } else if (route === 'POST /reset') {
      service.reset();
      this.faults.clear();
      this.requests = [];
      await this.tus.reset();
      sendEmpty(res, 204);
    } else {
      throw new HttpError(404, 'errors.notFound');
    }
  }

  async snapshot() {
    return {
      ...this.service.snapshot(),
      ...(await this.tus.snapshot()),
      faults: this.faults.list(),
      requests: this.requests.map((r) => ({ ...r })),
    };
  }
}

// The answer is computed at once (the service's clock is read then) and sent `ms` later: a slow
// way back. Headers only leave with the first write, so holding `end` holds the whole answer.
function holdAnswer(res, ms) {
  const end = res.end.bind(res);
  res.end = (...args) => {
    setTimeout(() => end(...args), ms);
    return res;
  };
}

function sendFault(res, fault) {
  const { body, headers } = fault;
  if (body === null) {
    sendEmpty(res, fault.status, headers);
  } else if (typeof body === 'string') {
    sendText(res, fault.status, body, 'text/plain; charset=utf-8', headers);
  } else {
    sendJson(res, fault.status, body, headers);
  }
}
