import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { after, before, beforeEach, describe, it } from 'node:test';
import { launch } from '../test-support/harness.js';

describe('faults', () => {
  let standin;
  let token;
  before(async () => { standin = await launch(); });
  after(async () => { await standin.stop(); });
  beforeEach(async () => {
    await standin.control('POST', '/reset');
    ({ token } = await standin.user('alice'));
  });

  it('answers the armed status and body to the next N matching requests only', async () => {
    await standin.control('POST', '/faults', {
      path: '/api/time', count: 2, status: 503, body: { key: 'errors.unavailable' },
    });
    const replies = [];
    for (let i = 0; i < 3; i++) replies.push(await standin.api('GET', '/time', { token }));
    assert.deepEqual(replies.map((r) => r.status), [503, 503, 200]);
    assert.deepEqual(replies[0].json, { key: 'errors.unavailable' });
    assert.equal((await standin.api('GET', '/me', { token })).status, 200, 'other paths untouched');
  });

  it('matches by method and path prefix, and serves text or empty bodies', async () => {
    await standin.control('POST', '/faults', { pathPrefix: '/api/capture-sessions', method: 'POST', status: 500 });
    await standin.control('POST', '/faults', { path: '/api/me', status: 429, body: 'slow down' });
    const created = await standin.api('POST', '/capture-sessions', { token, body: {} });
    assert.deepEqual([created.status, created.text], [500, '']);
    const me = await standin.api('GET', '/me', { token });
    assert.deepEqual([me.status, me.text], [429, 'slow down']);
    assert.equal((await standin.api('POST', '/capture-sessions', { token, body: {} })).status, 200);
  });

  it('delays, or cuts the connection without an answer', async () => {
    await standin.control('POST', '/faults', { path: '/api/time', delayMs: 300 });
    const started = Date.now();
    assert.equal((await standin.api('GET', '/time', { token })).status, 200);
    assert.ok(Date.now() - started >= 290);

    await standin.control('POST', '/faults', { path: '/api/me', cut: true });
    await assert.rejects(standin.api('GET', '/me', { token }));
    assert.equal((await standin.api('GET', '/me', { token })).status, 200);

    const { requests, faults } = await standin.state();
    assert.deepEqual(requests.filter((r) => r.path === '/api/me').map((r) => r.status), [null, 200]);
    assert.ok(faults.every((f) => f.remaining === 0));
  });

  it('delays each request and each answer by its own draw within the jitter', async () => {
    await standin.control('POST', '/faults', {
      path: '/api/time', count: 8, delayMs: 100, answerDelayMs: 100, jitterMs: 20,
    });
    const ways = [];
    for (let i = 0; i < 8; i++) {
      const before = performance.timeOrigin + performance.now();
      const { json } = await standin.api('GET', '/time', { token });
      const after = performance.timeOrigin + performance.now();
      ways.push({ there: json.nowMs - before, back: after - json.nowMs });
    }
    // Each draw is at least 80 ms. Node's timers count from the event loop's cached time and the two
    // processes' clocks differ by a little, so a loaded machine sees a draw a few ms short of it.
    for (const { there, back } of ways) {
      assert.ok(there >= 70 && back >= 70, `${there} ${back}`);
    }
    const spread = (values) => Math.max(...values) - Math.min(...values);
    assert.ok(spread(ways.map((w) => w.there)) > 5, 'requests all delayed alike');
    assert.ok(spread(ways.map((w) => w.back)) > 5, 'answers all delayed alike');
    assert.equal((await standin.api('GET', '/time', { token })).status, 200);
  });

  it('refuses a fault that does nothing or names no path', async () => {
    for (const wanted of [{ path: '/api/me' }, { status: 500 }, { path: '/api/me', status: 99 }, { path: '/api/me', cut: true, count: 0 },
      { path: '/api/me', jitterMs: 20 }, { path: '/api/me', answerDelayMs: -1 }]) {
      await assert.rejects(standin.control('POST', '/faults', wanted), /400/);
    }
  });

  it('reset forgets users, sessions and faults', async () => {
    await standin.api('POST', '/capture-sessions', { token, body: {} });
    await standin.control('POST', '/faults', { path: '/api/me', status: 500 });
    await standin.control('POST', '/settings', { startLeadMs: 10 });
    await standin.control('POST', '/reset');
    const state = await standin.state();
    assert.deepEqual([state.users, state.sessions, state.faults], [[], [], []]);
    assert.equal(state.settings.startLeadMs, 3000);
    assert.equal((await standin.api('GET', '/me', { token })).status, 401);
  });
});

describe('settings', () => {
  let standin;
  before(async () => { standin = await launch(); });
  after(async () => { await standin.stop(); });
  beforeEach(async () => { await standin.control('POST', '/reset'); });

  it('gives the next session the chosen invitation code once, never one an open session holds', async () => {
    const alice = await standin.user('alice');
    const bob = await standin.user('bob');
    const carol = await standin.user('carol');
    await assert.rejects(standin.control('POST', '/settings', { nextInviteCode: 'bad' }), /400/);
    await standin.control('POST', '/settings', { nextInviteCode: 'K7PQ2M' });
    const first = await standin.api('POST', '/capture-sessions', { token: alice.token, body: {} });
    assert.equal(first.json.inviteCode, 'K7PQ2M');
    const second = await standin.api('POST', '/capture-sessions', { token: bob.token, body: {} });
    assert.notEqual(second.json.inviteCode, 'K7PQ2M', 'used once');
    await standin.control('POST', '/settings', { nextInviteCode: 'K7PQ2M' });
    const third = await standin.api('POST', '/capture-sessions', { token: carol.token, body: {} });
    assert.notEqual(third.json.inviteCode, 'K7PQ2M', 'held by an open session');
  });
});

describe('process', () => {
  it('takes its settings from the command line, signs with the given secret and stops on SIGTERM', async () => {
    const standin = await launch(['--tus-secret', 'shh', '--library-id', '777', '--start-lead-ms', '1500', '--clock-offset-ms', '60000']);
    try {
      assert.match(standin.urls.api, /^http:\/\/127\.0\.0\.1:\d+\/api$/);
      assert.equal(standin.urls.control, standin.urls.web + '/__control');
      const { token } = await standin.user('alice');
      const { json: session } = await standin.api('POST', '/capture-sessions', { token, body: {} });
      assert.ok(Math.abs(session.serverNowMs - Date.now() - 60000) < 1000);
      const { json: started } = await standin.api('POST', `/capture-sessions/${session.id}/start`, { token, body: {} });
      assert.ok(Math.abs(started.startAtMs - started.serverNowMs - 1500) < 50);

      const base = `/capture-sessions/${session.id}`;
      await standin.api('POST', `${base}/stop`, { token, body: {} });
      const { json: published } = await standin.api('POST', `${base}/publish`, { token, body: { title: 't' } });
      const { reviewId, uploads: [slot] } = published.takes[0];
      const { json: address } = await standin.api('GET', `/reviews/${reviewId}/povs/${slot.povId}/upload-url`, { token });
      assert.equal(address.libraryId, '777');
      const expected = createHash('sha256')
        .update(`777shh${address.expirationTimestamp}${address.videoId}`).digest('hex');
      assert.equal(address.signature, expected);
    } finally {
      assert.equal(await standin.stop(), 0);
    }
  });
});
