import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { after, before, beforeEach, describe, it } from 'node:test';
import { launch } from '../test-support/harness.js';

let standin;
before(async () => { standin = await launch(); });
after(async () => { await standin.stop(); });
beforeEach(async () => { await standin.control('POST', '/reset'); });

function pkce() {
  const verifier = randomBytes(32).toString('base64url');
  return { verifier, challenge: createHash('sha256').update(verifier).digest('base64url') };
}

async function authorize(params) {
  const url = new URL(`${standin.urls.web}/companion/authorize`);
  for (const [name, value] of Object.entries(params)) url.searchParams.set(name, value);
  return fetch(url, { redirect: 'manual' });
}

const exchange = (code, codeVerifier) => standin.api('POST', '/companion/token', { body: { code, codeVerifier } });

describe('browser sign-in', () => {
  it('redirects to the loopback callback with a one-time code that a matching verifier exchanges once', async () => {
    const { user: carol } = await standin.user('carol');
    const { user: dave } = await standin.user('dave');
    await standin.control('POST', '/settings', { signInUserId: dave.id });
    const { verifier, challenge } = pkce();
    const state = randomBytes(24).toString('base64url');

    const res = await authorize({ port: '41234', state, code_challenge: challenge });
    assert.equal(res.status, 302);
    const target = new URL(res.headers.get('location'));
    assert.equal(`${target.origin}${target.pathname}`, 'http://127.0.0.1:41234/callback');
    assert.equal(target.searchParams.get('state'), state);
    const code = target.searchParams.get('code');
    assert.ok(code);

    const first = await exchange(code, verifier);
    assert.equal(first.status, 200);
    assert.deepEqual(first.json.user, { id: dave.id, username: 'dave' });
    const me = await standin.api('GET', '/me', { token: first.json.token });
    assert.deepEqual(me.json, { id: dave.id, username: 'dave' });
    assert.notEqual(dave.id, carol.id);

    const again = await exchange(code, verifier);
    assert.deepEqual([again.status, again.json], [400, { key: 'errors.invalidCode' }]);
  });

  it('refuses a wrong verifier and burns the code', async () => {
    await standin.user('carol');
    const { verifier, challenge } = pkce();
    const res = await authorize({ port: '5000', state: 's', code_challenge: challenge });
    const code = new URL(res.headers.get('location')).searchParams.get('code');
    const wrong = await exchange(code, pkce().verifier);
    assert.deepEqual([wrong.status, wrong.json], [400, { key: 'errors.invalidCodeVerifier' }]);
    assert.equal((await exchange(code, verifier)).status, 400);
    assert.equal((await exchange('made-up', verifier)).status, 400);
    assert.equal((await standin.api('POST', '/companion/token', { body: { code } })).status, 400);
  });

  it('answers error=access_denied when told to refuse', async () => {
    await standin.control('POST', '/settings', { signInRefused: true });
    const res = await authorize({ port: '5000', state: 'xyz', code_challenge: pkce().challenge });
    assert.equal(res.status, 302);
    const target = new URL(res.headers.get('location'));
    assert.equal(target.searchParams.get('error'), 'access_denied');
    assert.equal(target.searchParams.get('state'), 'xyz');
    assert.equal(target.searchParams.get('code'), null);
  });

  it('signs in a fresh user when none exists, and refuses malformed links', async () => {
    const { verifier, challenge } = pkce();
    const res = await authorize({ port: '5000', state: 's', code_challenge: challenge });
    const code = new URL(res.headers.get('location')).searchParams.get('code');
    assert.equal((await exchange(code, verifier)).json.user.username, 'joueur');

    const bad = [
      { state: 's', code_challenge: challenge },
      { port: '0', state: 's', code_challenge: challenge },
      { port: '70000', state: 's', code_challenge: challenge },
      { port: '5000', code_challenge: challenge },
      { port: '5000', state: 's', code_challenge: 'short' },
    ];
    for (const params of bad) assert.equal((await authorize(params)).status, 400, JSON.stringify(params));
  });
});
