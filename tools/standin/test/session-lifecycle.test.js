import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, it } from 'node:test';
import { launch, sessionOfTwo } from '../test-support/harness.js';

let standin;
before(async () => { standin = await launch(); });
after(async () => { await standin.stop(); });
beforeEach(async () => { await standin.control('POST', '/reset'); });

const post = (path, token, body = {}) => standin.api('POST', path, { token, body });

describe('authentication', () => {
  it('refuses every endpoint without a valid bearer token', async () => {
    const { bob, id } = await sessionOfTwo(standin);
    const endpoints = [
      ['GET', '/me'], ['GET', '/time'], ['POST', '/capture-sessions'], ['POST', '/capture-sessions/join'],
      ['GET', `/capture-sessions/${id}`], ['POST', `/capture-sessions/${id}/ready`],
      ['POST', `/capture-sessions/${id}/start`], ['POST', `/capture-sessions/${id}/stop`],
      ['POST', `/capture-sessions/${id}/discard`], ['POST', `/capture-sessions/${id}/leave`],
      ['POST', `/capture-sessions/${id}/report`], ['POST', `/capture-sessions/${id}/publish`],
      ['POST', `/capture-sessions/${id}/game-hint`], ['POST', `/capture-sessions/${id}/markers`],
      ['POST', `/capture-sessions/${id}/upload-status`], ['GET', '/reviews/r/povs/p/upload-url'],
      ['POST', '/reviews/r/povs/p/refresh-video'], ['GET', '/games/search?q=dota&limit=8'],
      ['POST', '/bug-reports'], ['DELETE', '/companion/token'],
    ];
    for (const [method, path] of endpoints) {
      for (const token of [undefined, 'not-a-token']) {
        const reply = await standin.api(method, path, { token, body: method === 'POST' ? {} : undefined });
        assert.equal(reply.status, 401, `${method} ${path} with ${token}`);
        assert.deepEqual(reply.json, { key: 'errors.unauthorized' });
      }
    }
    assert.equal((await standin.api('GET', '/me', { token: bob.token })).json.username, 'bob');
  });

  it('a revoked token no longer works', async () => {
    const alice = await standin.user('alice');
    assert.equal((await standin.api('DELETE', '/companion/token', { token: alice.token })).status, 204);
    assert.equal((await standin.api('GET', '/me', { token: alice.token })).status, 401);
  });
});

describe('clock', () => {
  it('GET /time and every session reply run on the offset clock', async () => {
    const alice = await standin.user('alice');
    await standin.control('POST', '/settings', { clockOffsetMs: -120000 });
    const before = Date.now();
    const { json: time } = await standin.api('GET', '/time', { token: alice.token });
    const { json: session } = await post('/capture-sessions', alice.token);
    const after = Date.now();
    for (const value of [time.nowMs, session.serverNowMs]) {
      assert.ok(value >= before - 120000 - 50 && value <= after - 120000 + 50, `${value} not about 2 min behind`);
    }
  });
});

describe('session life cycle', () => {
  it('joins by invite code in any case, refuses unknown codes', async () => {
    const alice = await standin.user('alice');
    const bob = await standin.user('bob');
    const { json: created } = await post('/capture-sessions', alice.token);
    assert.match(created.inviteCode, /^[A-Z0-9]{6}$/);
    assert.equal(created.status, 'lobby');
    assert.deepEqual(created.takes, []);

    const unknown = await post('/capture-sessions/join', bob.token, { inviteCode: 'ZZZZZZ0' });
    assert.equal(unknown.status, 404);
    assert.deepEqual(unknown.json, { key: 'errors.sessionNotFound' });

    const joined = await post('/capture-sessions/join', bob.token, { inviteCode: ` ${created.inviteCode.toLowerCase()} ` });
    assert.equal(joined.status, 200);
    assert.equal(joined.json.id, created.id);
    const people = joined.json.participants.map((p) => [p.username, p.isHost, p.isMe, p.isReady]);
    assert.deepEqual(people, [['alice', true, false, false], ['bob', false, true, false]]);
  });

  it('drives a whole take: ready, start, report, markers, stop, publish with one slot per player', async () => {
    await standin.control('POST', '/settings', { startLeadMs: 3000, stopLeadMs: 500 });
    const { alice, bob, id } = await sessionOfTwo(standin);
    const path = `/capture-sessions/${id}`;

    const ready = await post(`${path}/ready`, bob.token, { ready: true });
    assert.equal(ready.json.participants[1].isReady, true);

    assert.deepEqual((await post(`${path}/start`, bob.token)).json, { key: 'errors.notHost' });
    const { json: started } = await post(`${path}/start`, alice.token);
    assert.equal(started.status, 'recording');
    assert.ok(Math.abs(started.startAtMs - started.serverNowMs - 3000) < 50, 'start is the lead ahead');
    assert.equal(started.stopAtMs, null);

    // No one joins a running take.
    const carol = await standin.user('carol');
    assert.equal((await post('/capture-sessions/join', carol.token, { inviteCode: started.inviteCode })).status, 409);

    const origin = started.startAtMs + 12.5;
    const { json: reported } = await post(`${path}/report`, bob.token, { originMs: origin });
    assert.equal(reported.participants[1].captureOriginMs, origin);
    assert.equal(reported.participants[1].captureDurationSeconds, null);
    await post(`${path}/markers`, bob.token, { atMs: origin + 1000 });
    await post(`${path}/markers`, alice.token, { atMs: origin + 2000 });
    assert.equal((await post(`${path}/markers`, alice.token, { atMs: null })).status, 400);

    assert.equal((await post(`${path}/stop`, bob.token)).status, 403);
    const { json: stopped } = await post(`${path}/stop`, alice.token);
    assert.equal(stopped.status, 'stopped');
    assert.ok(stopped.stopAtMs >= stopped.serverNowMs + 450);
    assert.ok(stopped.stopAtMs <= stopped.serverNowMs + 550);

    await post(`${path}/report`, alice.token, { originMs: origin - 3, durationSeconds: 4.25 });
    const { json: both } = await post(`${path}/report`, bob.token, { originMs: origin, durationSeconds: 4.5 });
    assert.deepEqual(both.participants.map((p) => p.captureDurationSeconds), [4.25, 4.5]);

    assert.equal((await post(`${path}/publish`, bob.token, { title: 'Scrim' })).status, 403);
    assert.equal((await post(`${path}/publish`, alice.token, { title: '  ' })).status, 400);
    const { json: published } = await post(`${path}/publish`, alice.token, { title: 'Scrim #1' });
    assert.equal(published.status, 'lobby');
    assert.equal(published.startAtMs, null);
    assert.equal(published.stopAtMs, null);
    assert.ok(published.participants.every((p) => !p.isReady), 'everyone declares ready again');
    assert.equal(published.takes.length, 1);
    const [take] = published.takes;
    assert.equal(take.title, 'Scrim #1');
    assert.equal(take.startAtMs, started.startAtMs);
    assert.match(take.reviewId, /\S/);
    assert.deepEqual(take.uploads.map((u) => [u.username, u.isMe, u.status]),
      [['alice', true, 'pending'], ['bob', false, 'pending']]);
    assert.equal(new Set(take.uploads.map((u) => u.povId)).size, 2);

    const { json: bobView } = await standin.api('GET', path, { token: bob.token });
    assert.deepEqual(bobView.takes[0].uploads.map((u) => u.isMe), [false, true]);

    const state = await standin.state();
    assert.deepEqual(state.markers.map((m) => [m.username, m.atMs]), [['bob', origin + 1000], ['alice', origin + 2000]]);
    assert.deepEqual(state.markers.map((m) => m.takeStartAtMs), [started.startAtMs, started.startAtMs]);
    assert.deepEqual(state.reports.map((r) => [r.username, r.durationSeconds]),
      [['bob', null], ['alice', 4.25], ['bob', 4.5]]);
    assert.equal(state.sessions[0].takes[0].markers.length, 2);
  });

  it('refuses actions out of their state', async () => {
    const { alice, bob, id } = await sessionOfTwo(standin);
    const path = `/capture-sessions/${id}`;
    const cases = [
      [`${path}/stop`, alice, {}, 409, 'errors.sessionNotRecording'],
      [`${path}/publish`, alice, { title: 'x' }, 409, 'errors.sessionNotStopped'],
      [`${path}/discard`, alice, {}, 409, 'errors.sessionNotStopped'],
      [`${path}/markers`, bob, { atMs: 1 }, 409, 'errors.noRunningTake'],
      [`${path}/ready`, bob, { ready: 'yes' }, 400, 'errors.invalidBody'],
      [`${path}/report`, bob, {}, 400, 'errors.invalidBody'],
      ['/capture-sessions/cs_nothing', alice, undefined, 404, 'errors.sessionNotFound'],
    ];
    for (const [target, who, body, status, key] of cases) {
      const reply = body === undefined
        ? await standin.api('GET', target, { token: who.token })
        : await post(target, who.token, body);
      assert.equal(reply.status, status, target);
      assert.deepEqual(reply.json, { key }, target);
    }
    const broken = await standin.api('POST', `${path}/ready`, { token: bob.token, raw: '{"ready":' });
    assert.equal(broken.status, 400);
  });

  it('discard returns to the lobby without a take; a second take gets a new start', async () => {
    const { alice, id } = await sessionOfTwo(standin);
    const path = `/capture-sessions/${id}`;
    const { json: first } = await post(`${path}/start`, alice.token);
    await post(`${path}/stop`, alice.token);
    const { json: discarded } = await post(`${path}/discard`, alice.token);
    assert.equal(discarded.status, 'lobby');
    assert.deepEqual(discarded.takes, []);
    const { json: second } = await post(`${path}/start`, alice.token);
    assert.ok(second.startAtMs > first.startAtMs);
    assert.ok(second.participants.every((p) => p.captureOriginMs === null));
    const state = await standin.state();
    assert.equal(state.sessions[0].discardedTakes.length, 1);
  });

  it('a guest leaves; the host leaving closes the session for everyone', async () => {
    const alice = await standin.user('alice');
    const bob = await standin.user('bob');
    const carol = await standin.user('carol');
    const { json: created } = await post('/capture-sessions', alice.token);
    const path = `/capture-sessions/${created.id}`;
    for (const guest of [bob, carol]) await post('/capture-sessions/join', guest.token, { inviteCode: created.inviteCode });

    const left = await standin.api('POST', `${path}/leave`, { token: carol.token });
    assert.equal(left.status, 204);
    assert.equal(left.text, '');
    assert.equal((await standin.api('GET', path, { token: carol.token })).status, 403);
    const { json: afterGuest } = await standin.api('GET', path, { token: bob.token });
    assert.deepEqual(afterGuest.participants.map((p) => p.username), ['alice', 'bob']);

    assert.equal((await standin.api('POST', `${path}/leave`, { token: alice.token })).status, 204);
    const { json: closed } = await standin.api('GET', path, { token: bob.token });
    assert.equal(closed.status, 'closed');
    assert.equal((await post(`${path}/ready`, bob.token, { ready: true })).status, 409);
    assert.equal((await post('/capture-sessions/join', carol.token, { inviteCode: created.inviteCode })).status, 404);
  });
});

describe('games', () => {
  it('turns game hints into a detected game with its counts', async () => {
    const { alice, bob, id } = await sessionOfTwo(standin);
    const path = `/capture-sessions/${id}/game-hint`;
    const hint = (fields) => ({ gameHint: { windowTitle: null, appName: null, exeName: null, steamAppId: null, ...fields } });

    const { json: one } = await post(path, alice.token, hint({ steamAppId: 570 }));
    assert.deepEqual(one.participants[0].detectedGame, { id: 'game-dota2', name: 'Dota 2' });
    assert.deepEqual(one.detectedGame,
      { id: 'game-dota2', name: 'Dota 2', coverUrl: null, agreeing: 1, detected: 1, players: 2, confidence: 0.5 });

    const { json: two } = await post(path, bob.token, hint({ exeName: '/opt/games/DOTA2' }));
    assert.equal(two.detectedGame.agreeing, 2);
    assert.equal(two.detectedGame.confidence, 1);

    const { json: other } = await post(path, bob.token, hint({ windowTitle: 'supertuxkart' }));
    assert.deepEqual([other.detectedGame.name, other.detectedGame.agreeing, other.detectedGame.detected],
      ['Dota 2', 1, 2]);
    assert.equal(other.participants[1].detectedGame.name, 'SuperTuxKart');

    await post(path, alice.token, { gameHint: null });
    const { json: none } = await post(path, bob.token, hint({ windowTitle: 'Terminal' }));
    assert.equal(none.detectedGame, null);
    assert.equal((await post(path, bob.token, {})).status, 400);
  });

  it('publishes the game the body chooses, or the detected one', async () => {
    const cases = [
      [{}, { id: 'game-cs2', name: 'Counter-Strike 2' }],
      [{ gameId: 'game-dota2', gameName: null }, { id: 'game-dota2', name: 'Dota 2' }],
      [{ gameId: null, gameName: 'Mon jeu' }, { id: null, name: 'Mon jeu' }],
      [{ gameId: null, gameName: null }, null],
    ];
    for (const [members, game] of cases) {
      await standin.control('POST', '/reset');
      const { alice, id } = await sessionOfTwo(standin);
      const path = `/capture-sessions/${id}`;
      await post(`${path}/game-hint`, alice.token, { gameHint: { windowTitle: null, appName: null, exeName: 'cs2', steamAppId: null } });
      await post(`${path}/start`, alice.token);
      await post(`${path}/stop`, alice.token);
      assert.equal((await post(`${path}/publish`, alice.token, { title: 'T', ...members })).status, 200);
      const state = await standin.state();
      assert.deepEqual(state.sessions[0].takes[0].game, game, JSON.stringify(members));
    }
  });

  it('searches the catalogue with q and limit', async () => {
    const alice = await standin.user('alice');
    const search = async (query) => (await standin.api('GET', `/games/search?${query}`, { token: alice.token }));
    const { json: found } = await search('q=count&limit=8');
    assert.deepEqual(found, [{ id: 'game-cs2', name: 'Counter-Strike 2', coverUrl: null, releaseYear: 2023 }]);
    assert.deepEqual((await search('q=LEGENDS&limit=8')).json.map((g) => g.name), ['League of Legends', 'Apex Legends']);
    assert.equal((await search('q=e&limit=3')).json.length, 3);
    assert.deepEqual((await search('q=%20&limit=8')).json, []);
    assert.equal((await search('q=dota&limit=x')).status, 400);
  });
});

describe('bug reports', () => {
  it('numbers reports from 1 and keeps what was sent', async () => {
    const alice = await standin.user('alice');
    const report = {
      appVersion: '0.4.1', context: { os: 'linux' }, description: 'Ça coupe', logs: ['a', 'b'], source: 'companion',
      title: 'Coupure',
    };
    const first = await post('/bug-reports', alice.token, report);
    const second = await post('/bug-reports', alice.token, { ...report, logs: undefined });
    assert.equal(first.status, 201);
    assert.deepEqual([first.json, second.json], [{ issueNumber: 1 }, { issueNumber: 2 }]);
    assert.equal((await post('/bug-reports', alice.token, { ...report, context: [] })).status, 400);
    const state = await standin.state();
    assert.deepEqual(state.bugReports.map((r) => [r.issueNumber, r.username, r.description, r.logs]),
      [[1, 'alice', 'Ça coupe', ['a', 'b']], [2, 'alice', 'Ça coupe', null]]);
  });
});
