// The Korvala service as the companion sees it: accounts, browser sign-in, capture sessions, takes,
// markers, upload slots, game search and bug reports. All times it hands out are on its own clock,
// which runs `clockOffsetMs` away from this machine's wall clock.

import { performance } from 'node:perf_hooks';
import {
  HttpError, isFiniteNumber, parseJsonObject, readBody, sendEmpty, sendJson, sendText,
} from './http.js';
import { inviteCode, randomId, randomToken, sha256Base64Url, uuid } from './ids.js';
import { detectGame, gameById, gameRef, gameSummary, searchGames } from './games.js';
import { uploadSignature } from './signature.js';

const API_BODY_LIMIT = 2 * 1024 * 1024;
const AUTH_CODE_LIFETIME_MS = 10 * 60 * 1000;
const UPLOAD_STATUSES = new Set(['uploading', 'uploaded', 'failed']);
const SEARCH_LIMIT_MAX = 50;
const STATUS_REFUSALS = {
  lobby: 'errors.sessionNotInLobby',
  recording: 'errors.sessionNotRecording',
  stopped: 'errors.sessionNotStopped',
};

const INVITE_CODE = /^[A-Z0-9]{6}$/;

export const DEFAULT_SETTINGS = Object.freeze({
  clockOffsetMs: 0,
  startLeadMs: 3000,
  stopLeadMs: 1000,
  signInRefused: false,
  signInUserId: null,
  uploadUrlTtlSeconds: 3600,
  nextInviteCode: null,
});

export class KorvalaService {
  // `tus` answers whether a video's upload is complete; `uploadUrl` is the tus creation endpoint.
  constructor({ settings, libraryId, tusSecret, tus, uploadUrl }) {
    this.initialSettings = { ...DEFAULT_SETTINGS, ...settings };
    this.libraryId = libraryId;
    this.tusSecret = tusSecret;
    this.tus = tus;
    this.uploadUrl = uploadUrl;
    this.reset();
  }

  reset() {
    this.settings = { ...this.initialSettings };
    this.users = new Map();
    this.tokens = new Map();
    this.authCodes = new Map();
    this.sessions = new Map();
    this.slots = new Map();
    this.videos = new Map();
    this.bugReports = [];
    this.reports = [];
    this.markers = [];
    this.nextIssueNumber = 1;
  }

  nowMs() {
    return performance.timeOrigin + performance.now() + this.settings.clockOffsetMs;
  }

  // ---- accounts -------------------------------------------------------------------------------

  addUser({ username, id, token } = {}) {
    if (typeof username !== 'string' || username.trim() === '') throw new HttpError(400, 'errors.invalidUsername');
    if (id !== undefined && (typeof id !== 'string' || id === '')) throw new HttpError(400, 'errors.invalidUserId');
    const userId = id ?? randomId('usr');
    if (this.users.has(userId)) throw new HttpError(409, 'errors.userExists');
    this.checkNewToken(token);
    const user = { id: userId, username };
    this.users.set(userId, user);
    return { user: { ...user }, token: this.addToken(userId, token) };
  }

  addToken(userId, token) {
    if (!this.users.has(userId)) throw new HttpError(404, 'errors.userNotFound');
    this.checkNewToken(token);
    const value = token ?? randomToken();
    this.tokens.set(value, userId);
    return value;
  }

  checkNewToken(token) {
    if (token === undefined) return;
    if (typeof token !== 'string' || token === '' || /\s/.test(token)) throw new HttpError(400, 'errors.invalidToken');
    if (this.tokens.has(token)) throw new HttpError(409, 'errors.tokenExists');
  }

  revokeToken(token) {
    return this.tokens.delete(token);
  }

  username(userId) {
    return this.users.get(userId)?.username ?? '';
  }

  authenticate(req) {
    const header = req.headers.authorization;
    const match = typeof header === 'string' ? /^Bearer (\S+)$/i.exec(header) : null;
    const userId = match ? this.tokens.get(match[1]) : undefined;
    if (userId === undefined || !this.users.has(userId)) throw new HttpError(401, 'errors.unauthorized');
    return { user: this.users.get(userId), token: match[1] };
  }

  setSettings(patch) {
    const next = { ...this.settings };
    for (const [name, value] of Object.entries(patch)) {
      switch (name) {
        case 'clockOffsetMs':
          if (!isFiniteNumber(value)) throw new HttpError(400, 'errors.invalidSetting');
          break;
        case 'startLeadMs':
        case 'stopLeadMs':
          if (!isFiniteNumber(value) || value < 0) throw new HttpError(400, 'errors.invalidSetting');
          break;
        case 'uploadUrlTtlSeconds':
          if (!Number.isInteger(value)) throw new HttpError(400, 'errors.invalidSetting');
          break;
        case 'signInRefused':
          if (typeof value !== 'boolean') throw new HttpError(400, 'errors.invalidSetting');
          break;
        case 'signInUserId':
          if (value !== null && !this.users.has(value)) throw new HttpError(404, 'errors.userNotFound');
          break;
        case 'nextInviteCode':
          if (value !== null && !(typeof value === 'string' && INVITE_CODE.test(value))) {
            throw new HttpError(400, 'errors.invalidSetting');
          }
          break;
        default:
          throw new HttpError(400, 'errors.unknownSetting');
      }
      next[name] = value;
    }
    this.settings = next;
    return { ...this.settings };
  }

  // ---- browser sign-in ------------------------------------------------------------------------

  // GET {web}/companion/authorize: no login form; it signs in the chosen user at once (or refuses).
  handleAuthorize(res, query) {
    const port = query.get('port');
    const state = query.get('state');
    const challenge = query.get('code_challenge');
    if (port === null || !/^[0-9]{1,5}$/.test(port) || Number(port) < 1 || Number(port) > 65535
        || !state || challenge === null || !/^[A-Za-z0-9_-]{43}$/.test(challenge)) {
      sendText(res, 400, page('Connexion impossible', 'Lien de connexion invalide.'), 'text/html; charset=utf-8');
      return;
    }
    const callback = new URL(`http://127.0.0.1:${Number(port)}/callback`);
    if (this.settings.signInRefused) {
      callback.searchParams.set('error', 'access_denied');
    } else {
      for (const [old, entry] of this.authCodes) {
        if (Date.now() - entry.createdAt > AUTH_CODE_LIFETIME_MS) this.authCodes.delete(old);
      }
      const code = randomToken(32);
      this.authCodes.set(code, {
        userId: this.signInUser().id, challenge, createdAt: Date.now(), used: false,
      });
      callback.searchParams.set('code', code);
    }
    callback.searchParams.set('state', state);
    res.writeHead(302, { Location: callback.href, 'Content-Length': 0, 'Cache-Control': 'no-store' });
    res.end();
  }

  // The chosen user, else the first one, else a new one so that a local run needs no setup.
  signInUser() {
    const chosen = this.settings.signInUserId && this.users.get(this.settings.signInUserId);
    if (chosen) return chosen;
    const first = this.users.values().next();
    if (!first.done) return first.value;
    const user = { id: randomId('usr'), username: 'joueur' };
    this.users.set(user.id, user);
    return user;
  }

  exchangeCode(body) {
    const { code, codeVerifier } = body;
    if (typeof code !== 'string' || typeof codeVerifier !== 'string') throw new HttpError(400, 'errors.invalidBody');
    const entry = this.authCodes.get(code);
    if (!entry || entry.used || Date.now() - entry.createdAt > AUTH_CODE_LIFETIME_MS) {
      throw new HttpError(400, 'errors.invalidCode');
    }
    // A code is burnt by its first exchange, right or wrong, so a leaked code cannot be tried again.
    entry.used = true;
    if (sha256Base64Url(codeVerifier) !== entry.challenge) throw new HttpError(400, 'errors.invalidCodeVerifier');
    const user = this.users.get(entry.userId);
    if (!user) throw new HttpError(400, 'errors.invalidCode');
    return { token: this.addToken(user.id), user: { ...user } };
  }

  // ---- REST API -------------------------------------------------------------------------------

  // `path` is the request path with the API prefix removed.
  async handleApi(req, res, path, query) {
    const route = matchRoute(req.method, path);
    if (route === null) throw new HttpError(404, 'errors.notFound');
    if (route === 'method') throw new HttpError(405, 'errors.methodNotAllowed');
    const [handler, params, options] = route;
    const raw = await readBody(req, API_BODY_LIMIT);
    const auth = options.public ? null : this.authenticate(req);
    req.standinUserId = auth?.user.id;
    const body = options.body ? parseJsonObject(raw) : null;
    const result = handler.call(this, { auth, user: auth?.user, params, query, body });
    if (result === undefined) {
      sendEmpty(res, 204);
    } else {
      sendJson(res, result.status ?? 200, result.value);
    }
  }

  // ---- sessions -------------------------------------------------------------------------------

  sessionFor(id, userId, { allowClosed = true } = {}) {
    const session = this.sessions.get(id);
    if (!session) throw new HttpError(404, 'errors.sessionNotFound');
    if (!session.participants.some((p) => p.userId === userId)) throw new HttpError(403, 'errors.notInSession');
    if (!allowClosed && session.status === 'closed') throw new HttpError(409, 'errors.sessionClosed');
    return session;
  }

  requireHost(session, userId) {
    if (session.hostUserId !== userId) throw new HttpError(403, 'errors.notHost');
  }

  requireStatus(session, status) {
    if (session.status !== status) throw new HttpError(409, STATUS_REFUSALS[status]);
  }

  participant(session, userId) {
    return session.participants.find((p) => p.userId === userId);
  }

  newParticipant(userId) {
    return {
      id: randomId('ptc'), userId, isReady: false, captureOriginMs: null, captureDurationSeconds: null,
      gameHint: null, detectedGameId: null, joinedAtMs: this.nowMs(),
    };
  }

  // A user is in one open session at a time: entering another one leaves the old one first.
  leaveOtherSessions(userId, keepId) {
    for (const session of this.sessions.values()) {
      if (session.id !== keepId && session.status !== 'closed' && this.participant(session, userId)) {
        this.leave(session, userId);
      }
    }
  }

  leave(session, userId) {
    if (session.status === 'closed') return;
    if (session.hostUserId === userId) {
      session.status = 'closed';
      session.closedAtMs = this.nowMs();
    } else {
      session.participants = session.participants.filter((p) => p.userId !== userId);
    }
  }

  createSession(userId) {
    this.leaveOtherSessions(userId, null);
    const open = new Set([...this.sessions.values()].filter((s) => s.status !== 'closed').map((s) => s.inviteCode));
    let code = this.settings.nextInviteCode;
    if (code !== null) this.settings = { ...this.settings, nextInviteCode: null };
    if (code === null || open.has(code)) {
      do code = inviteCode(); while (open.has(code));
    }
    const session = {
      id: randomId('cs'), inviteCode: code, status: 'lobby', hostUserId: userId, startAtMs: null, stopAtMs: null,
      createdAtMs: this.nowMs(), closedAtMs: null, participants: [this.newParticipant(userId)],
      currentTake: null, lastTake: null, takes: [], discardedTakes: [],
    };
    this.sessions.set(session.id, session);
    return session;
  }

  detectedGame(session) {
    const counts = new Map();
    let detected = 0;
    for (const p of session.participants) {
      if (p.detectedGameId === null) continue;
      detected += 1;
      counts.set(p.detectedGameId, (counts.get(p.detectedGameId) ?? 0) + 1);
    }
    if (detected === 0) return null;
    let bestId = null;
    let best = 0;
    for (const [id, count] of counts) {
      if (count > best) {
        bestId = id;
        best = count;
      }
    }
    const game = gameById(bestId);
    const players = session.participants.length;
    return {
      id: game.id, name: game.name, coverUrl: null, agreeing: best, detected, players, confidence: best / players,
    };
  }

  sessionView(session, viewerId) {
    const detected = this.detectedGame(session);
    return {
      id: session.id,
      inviteCode: session.inviteCode,
      status: session.status,
      hostUserId: session.hostUserId,
      startAtMs: session.startAtMs,
      stopAtMs: session.stopAtMs,
      serverNowMs: this.nowMs(),
      participants: session.participants.map((p) => ({
        id: p.id,
        userId: p.userId,
        username: this.username(p.userId),
        isHost: p.userId === session.hostUserId,
        isMe: p.userId === viewerId,
        isReady: p.isReady,
        captureOriginMs: p.captureOriginMs,
        captureDurationSeconds: p.captureDurationSeconds,
        detectedGame: p.detectedGameId === null ? null : gameRef(gameById(p.detectedGameId)),
      })),
      detectedGame: detected,
      takes: session.takes.map((take) => ({
        id: take.id,
        reviewId: take.reviewId,
        title: take.title,
        startAtMs: take.startAtMs,
        uploads: take.uploads.map((slot) => ({
          userId: slot.userId,
          username: slot.username,
          isMe: slot.userId === viewerId,
          povId: slot.povId,
          status: slot.status,
        })),
      })),
    };
  }

  reply(session, userId) {
    return { value: this.sessionView(session, userId) };
  }

  // Back in the lobby every guest declares ready again for the next take.
  backToLobby(session) {
    session.status = 'lobby';
    session.startAtMs = null;
    session.stopAtMs = null;
    session.currentTake = null;
    for (const p of session.participants) p.isReady = false;
  }

  ownSlot(params, userId) {
    const [reviewId, povId] = params;
    const entry = this.slots.get(povId);
    if (!entry || entry.reviewId !== reviewId) throw new HttpError(404, 'errors.uploadNotFound');
    if (entry.slot.userId !== userId) throw new HttpError(403, 'errors.notYourUpload');
    return entry.slot;
  }

  // No game member: the detected game. "gameId": the catalogue's game. "gameName": a free name.
  // Both null: no game.
  publishedGame(session, body) {
    const hasId = Object.hasOwn(body, 'gameId');
    const hasName = Object.hasOwn(body, 'gameName');
    if (!hasId && !hasName) {
      const detected = this.detectedGame(session);
      return detected && { id: detected.id, name: detected.name };
    }
    const { gameId = null, gameName = null } = body;
    if (gameId !== null && typeof gameId !== 'string') throw new HttpError(400, 'errors.invalidBody');
    if (gameName !== null && typeof gameName !== 'string') throw new HttpError(400, 'errors.invalidBody');
    if (gameId !== null) {
      const game = gameById(gameId);
      if (!game) throw new HttpError(400, 'errors.unknownGame');
      return gameRef(game);
    }
    if (gameName !== null && gameName.trim() !== '') return { id: null, name: gameName };
    return null;
  }

  // ---- snapshot for the control interface -----------------------------------------------------

  snapshot() {
    const sessions = [...this.sessions.values()].map((s) => ({
      ...this.sessionView(s, null),
      createdAtMs: s.createdAtMs,
      closedAtMs: s.closedAtMs,
      participants: s.participants.map((p) => ({
        id: p.id, userId: p.userId, username: this.username(p.userId), isHost: p.userId === s.hostUserId,
        isReady: p.isReady, captureOriginMs: p.captureOriginMs, captureDurationSeconds: p.captureDurationSeconds,
        gameHint: p.gameHint, detectedGameId: p.detectedGameId,
      })),
      currentTake: s.currentTake && structuredClone(s.currentTake),
      takes: structuredClone(s.takes),
      discardedTakes: structuredClone(s.discardedTakes),
    }));
    return {
      serverNowMs: this.nowMs(),
      settings: { ...this.settings },
      libraryId: this.libraryId,
      users: [...this.users.values()].map((u) => ({ ...u })),
      sessions,
      markers: structuredClone(this.markers),
      reports: structuredClone(this.reports),
      bugReports: structuredClone(this.bugReports),
      videos: [...this.videos.values()].map((v) => ({ ...v })),
    };
  }
}

// ---- route handlers ---------------------------------------------------------------------------
// Each gets {auth, user, params, query, body} and returns {value, status?} or undefined for 204.

const handlers = {
  me({ user }) {
    return { value: { id: user.id, username: user.username } };
  },

  time() {
    return { value: { nowMs: this.nowMs() } };
  },

  createSession({ user }) {
    return this.reply(this.createSession(user.id), user.id);
  },

  joinSession({ user, body }) {
    if (typeof body.inviteCode !== 'string') throw new HttpError(400, 'errors.invalidBody');
    const code = body.inviteCode.trim().toUpperCase();
    const session = [...this.sessions.values()].find((s) => s.status !== 'closed' && s.inviteCode === code);
    if (!session) throw new HttpError(404, 'errors.sessionNotFound');
    if (this.participant(session, user.id)) return this.reply(session, user.id);
    if (session.status !== 'lobby') throw new HttpError(409, 'errors.sessionLocked');
    this.leaveOtherSessions(user.id, session.id);
    session.participants.push(this.newParticipant(user.id));
    return this.reply(session, user.id);
  },

  getSession({ user, params }) {
    return this.reply(this.sessionFor(params[0], user.id), user.id);
  },

  setReady({ user, params, body }) {
    const session = this.sessionFor(params[0], user.id, { allowClosed: false });
    if (typeof body.ready !== 'boolean') throw new HttpError(400, 'errors.invalidBody');
    this.requireStatus(session, 'lobby');
    this.participant(session, user.id).isReady = body.ready;
    return this.reply(session, user.id);
  },

  start({ user, params }) {
    const session = this.sessionFor(params[0], user.id, { allowClosed: false });
    this.requireHost(session, user.id);
    this.requireStatus(session, 'lobby');
    const startAtMs = this.nowMs() + this.settings.startLeadMs;
    session.status = 'recording';
    session.startAtMs = startAtMs;
    session.stopAtMs = null;
    session.currentTake = { startAtMs, stopAtMs: null, markers: [], reports: [] };
    for (const p of session.participants) {
      p.captureOriginMs = null;
      p.captureDurationSeconds = null;
    }
    return this.reply(session, user.id);
  },

  stop({ user, params }) {
    const session = this.sessionFor(params[0], user.id, { allowClosed: false });
    this.requireHost(session, user.id);
    this.requireStatus(session, 'recording');
    const stopAtMs = this.nowMs() + this.settings.stopLeadMs;
    session.status = 'stopped';
    session.stopAtMs = stopAtMs;
    session.currentTake.stopAtMs = stopAtMs;
    return this.reply(session, user.id);
  },

  report({ user, params, body }) {
    const session = this.sessionFor(params[0], user.id, { allowClosed: false });
    const { originMs, durationSeconds = null } = body;
    if (!isFiniteNumber(originMs)) throw new HttpError(400, 'errors.invalidBody');
    if (durationSeconds !== null && !(isFiniteNumber(durationSeconds) && durationSeconds >= 0)) {
      throw new HttpError(400, 'errors.invalidBody');
    }
    // A duration may arrive after the host already published or discarded: it belongs to that take.
    const take = session.currentTake ?? session.lastTake;
    const entry = {
      sessionId: session.id, userId: user.id, username: user.username, takeStartAtMs: take?.startAtMs ?? null,
      originMs, durationSeconds, receivedAtMs: this.nowMs(),
    };
    this.reports.push(entry);
    take?.reports.push(entry);
    if (session.currentTake) {
      const p = this.participant(session, user.id);
      p.captureOriginMs = originMs;
      if (durationSeconds !== null) p.captureDurationSeconds = durationSeconds;
    }
    return this.reply(session, user.id);
  },

  publish({ user, params, body }) {
    const session = this.sessionFor(params[0], user.id, { allowClosed: false });
    this.requireHost(session, user.id);
    this.requireStatus(session, 'stopped');
    const { title } = body;
    if (typeof title !== 'string') throw new HttpError(400, 'errors.invalidBody');
    if (title.trim() === '') throw new HttpError(400, 'errors.titleRequired');
    const game = this.publishedGame(session, body);
    const take = session.currentTake;
    const published = {
      id: randomId('take'), reviewId: randomId('rev'), title, startAtMs: take.startAtMs, stopAtMs: take.stopAtMs,
      game, markers: take.markers, reports: take.reports, publishedAtMs: this.nowMs(),
      uploads: session.participants.map((p) => ({
        userId: p.userId, username: this.username(p.userId), povId: randomId('pov'), status: 'pending', videoId: null,
      })),
    };
    for (const slot of published.uploads) {
      this.slots.set(slot.povId, { sessionId: session.id, reviewId: published.reviewId, slot });
    }
    session.takes.push(published);
    session.lastTake = published;
    this.backToLobby(session);
    return this.reply(session, user.id);
  },

  discard({ user, params }) {
    const session = this.sessionFor(params[0], user.id, { allowClosed: false });
    this.requireHost(session, user.id);
    this.requireStatus(session, 'stopped');
    const discarded = { ...session.currentTake, discardedAtMs: this.nowMs() };
    session.discardedTakes.push(discarded);
    session.lastTake = discarded;
    this.backToLobby(session);
    return this.reply(session, user.id);
  },

  leave({ user, params }) {
    const session = this.sessionFor(params[0], user.id);
    this.leave(session, user.id);
    return undefined;
  },

  gameHint({ user, params, body }) {
    const session = this.sessionFor(params[0], user.id, { allowClosed: false });
    const hint = validGameHint(body);
    const p = this.participant(session, user.id);
    p.gameHint = hint;
    p.detectedGameId = detectGame(hint)?.id ?? null;
    return this.reply(session, user.id);
  },

  addMarker({ user, params, body }) {
    const session = this.sessionFor(params[0], user.id, { allowClosed: false });
    if (!isFiniteNumber(body.atMs)) throw new HttpError(400, 'errors.invalidBody');
    if (!session.currentTake) throw new HttpError(409, 'errors.noRunningTake');
    const marker = {
      sessionId: session.id, takeStartAtMs: session.currentTake.startAtMs, userId: user.id, username: user.username,
      atMs: body.atMs, receivedAtMs: this.nowMs(),
    };
    session.currentTake.markers.push(marker);
    this.markers.push(marker);
    return this.reply(session, user.id);
  },

  uploadStatus({ user, params, body }) {
    const session = this.sessionFor(params[0], user.id);
    const { povId, status } = body;
    if (typeof povId !== 'string' || typeof status !== 'string') throw new HttpError(400, 'errors.invalidBody');
    if (!UPLOAD_STATUSES.has(status)) throw new HttpError(400, 'errors.invalidUploadStatus');
    const entry = this.slots.get(povId);
    if (!entry || entry.sessionId !== session.id) throw new HttpError(404, 'errors.uploadNotFound');
    if (entry.slot.userId !== user.id) throw new HttpError(403, 'errors.notYourUpload');
    entry.slot.status = status;
    return this.reply(session, user.id);
  },

  uploadUrl({ user, params }) {
    const slot = this.ownSlot(params, user.id);
    if (slot.videoId === null) {
      slot.videoId = uuid();
      this.videos.set(slot.videoId, {
        videoId: slot.videoId, libraryId: this.libraryId, reviewId: params[0], povId: params[1], userId: user.id,
      });
    }
    const expirationTimestamp = Math.floor(this.nowMs() / 1000) + this.settings.uploadUrlTtlSeconds;
    return {
      value: {
        uploadUrl: this.uploadUrl,
        signature: uploadSignature(this.libraryId, this.tusSecret, expirationTimestamp, slot.videoId),
        expirationTimestamp,
        videoId: slot.videoId,
        libraryId: this.libraryId,
      },
    };
  },

  refreshVideo({ user, params }) {
    const slot = this.ownSlot(params, user.id);
    if (slot.videoId === null || !this.tus.isVideoComplete(slot.videoId)) {
      throw new HttpError(409, 'errors.videoNotUploaded');
    }
    return { value: {} };
  },

  searchGames({ query }) {
    const q = query.get('q') ?? '';
    const limitText = query.get('limit');
    let limit = 8;
    if (limitText !== null) {
      if (!/^[0-9]{1,3}$/.test(limitText) || Number(limitText) < 1) throw new HttpError(400, 'errors.invalidLimit');
      limit = Math.min(Number(limitText), SEARCH_LIMIT_MAX);
    }
    return { value: searchGames(q, limit).map(gameSummary) };
  },

  bugReport({ user, body }) {
    const { title, description, appVersion, context, logs, source } = body;
    const strings = [title, description, appVersion, source];
    if (strings.some((s) => typeof s !== 'string')) throw new HttpError(400, 'errors.invalidBody');
    if (context === null || typeof context !== 'object' || Array.isArray(context)
        || Object.values(context).some((v) => typeof v !== 'string')) {
      throw new HttpError(400, 'errors.invalidBody');
    }
    if (logs !== undefined && !(Array.isArray(logs) && logs.every((l) => typeof l === 'string'))) {
      throw new HttpError(400, 'errors.invalidBody');
    }
    if (title.trim() === '') throw new HttpError(400, 'errors.titleRequired');
    const issueNumber = this.nextIssueNumber++;
    this.bugReports.push({
      issueNumber, userId: user.id, username: user.username, title, description, appVersion, context,
      logs: logs ?? null, source, receivedAtMs: this.nowMs(),
    });
    return { status: 201, value: { issueNumber } };
  },

  exchangeToken({ body }) {
    return { value: this.exchangeCode(body) };
  },

  revokeToken({ auth }) {
    this.revokeToken(auth.token);
    return undefined;
  },
};


function validGameHint(body) {
  if (!Object.hasOwn(body, 'gameHint')) throw new HttpError(400, 'errors.invalidBody');
  const hint = body.gameHint;
  if (hint === null) return null;
  if (typeof hint !== 'object' || Array.isArray(hint)) throw new HttpError(400, 'errors.invalidBody');
  const out = {};
  for (const name of ['windowTitle', 'appName', 'exeName']) {
    const value = hint[name] ?? null;
    if (value !== null && typeof value !== 'string') throw new HttpError(400, 'errors.invalidBody');
    out[name] = value;
  }
  const appId = hint.steamAppId ?? null;
  if (appId !== null && !(Number.isInteger(appId) && appId >= 0 && appId <= 0xffffffff)) {
    throw new HttpError(400, 'errors.invalidBody');
  }
  out.steamAppId = appId;
  return out;
}

// ---- routing ----------------------------------------------------------------------------------

const SEG = '([^/]+)';
const ROUTES = [
  ['GET', '/me', handlers.me],
  ['GET', '/time', handlers.time],
  ['POST', '/capture-sessions', handlers.createSession, { body: true }],
  ['POST', '/capture-sessions/join', handlers.joinSession, { body: true }],
  ['GET', `/capture-sessions/${SEG}`, handlers.getSession],
  ['POST', `/capture-sessions/${SEG}/ready`, handlers.setReady, { body: true }],
  ['POST', `/capture-sessions/${SEG}/start`, handlers.start, { body: true }],
  ['POST', `/capture-sessions/${SEG}/stop`, handlers.stop, { body: true }],
  ['POST', `/capture-sessions/${SEG}/discard`, handlers.discard, { body: true }],
  ['POST', `/capture-sessions/${SEG}/leave`, handlers.leave],
  ['POST', `/capture-sessions/${SEG}/report`, handlers.report, { body: true }],
  ['POST', `/capture-sessions/${SEG}/publish`, handlers.publish, { body: true }],
  ['POST', `/capture-sessions/${SEG}/game-hint`, handlers.gameHint, { body: true }],
  ['POST', `/capture-sessions/${SEG}/markers`, handlers.addMarker, { body: true }],
  ['POST', `/capture-sessions/${SEG}/upload-status`, handlers.uploadStatus, { body: true }],
  ['GET', `/reviews/${SEG}/povs/${SEG}/upload-url`, handlers.uploadUrl],
  ['POST', `/reviews/${SEG}/povs/${SEG}/refresh-video`, handlers.refreshVideo],
  ['GET', '/games/search', handlers.searchGames],
  ['POST', '/bug-reports', handlers.bugReport, { body: true }],
  ['POST', '/companion/token', handlers.exchangeToken, { body: true, public: true }],
  ['DELETE', '/companion/token', handlers.revokeToken],
].map(([method, pattern, handler, options = {}]) => ({ method, regex: new RegExp(`^${pattern}$`), handler, options }));

// "/capture-sessions/join" is listed before the per-id route so that it wins for POST.
function matchRoute(method, path) {
  let pathKnown = false;
  for (const route of ROUTES) {
    const match = route.regex.exec(path);
    if (!match) continue;
    pathKnown = true;
    if (route.method === method) return [route.handler, match.slice(1), route.options];
  }
  return pathKnown ? 'method' : null;
}

function page(title, message) {
  return `<!doctype html><html lang="fr"><meta charset="utf-8"><title>${title}</title><body><h1>${title}</h1><p>${message}</p></body></html>`;
}
