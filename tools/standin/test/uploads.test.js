import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, it } from 'node:test';
import {
  launch, sessionOfTwo, sha256, testBytes, tusCreate, tusHeaders, tusOffset, tusPatch,
} from '../test-support/harness.js';

let standin;
before(async () => { standin = await launch(); });
after(async () => { await standin.stop(); });
beforeEach(async () => { await standin.control('POST', '/reset'); });

// A published take; returns the players and alice's slot.
async function publishedTake() {
  const players = await sessionOfTwo(standin);
  const path = `/capture-sessions/${players.id}`;
  for (const action of ['start', 'stop']) await standin.api('POST', `${path}/${action}`, { token: players.alice.token, body: {} });
  const { json } = await standin.api('POST', `${path}/publish`, { token: players.alice.token, body: { title: 'Scrim' } });
  const [take] = json.takes;
  return { ...players, take, slot: take.uploads.find((u) => u.isMe), other: take.uploads.find((u) => !u.isMe) };
}

async function uploadAddress(token, reviewId, povId) {
  return standin.api('GET', `/reviews/${reviewId}/povs/${povId}/upload-url`, { token });
}

describe('upload addresses', () => {
  it('hands out signed addresses to the slot owner only', async () => {
    const { alice, bob, take, slot, other } = await publishedTake();
    const { status, json: address } = await uploadAddress(alice.token, take.reviewId, slot.povId);
    assert.equal(status, 200);
    assert.equal(address.uploadUrl, standin.urls.tus);
    assert.equal(address.libraryId, '100');
    assert.match(address.signature, /^[0-9a-f]{64}$/);
    assert.ok(Number.isInteger(address.expirationTimestamp));
    assert.ok(address.expirationTimestamp > Date.now() / 1000 + 3000);
    const { json: again } = await uploadAddress(alice.token, take.reviewId, slot.povId);
    assert.equal(again.videoId, address.videoId, 'one video per slot');

    assert.equal((await uploadAddress(bob.token, take.reviewId, slot.povId)).status, 403);
    assert.equal((await uploadAddress(alice.token, take.reviewId, other.povId)).status, 403);
    assert.equal((await uploadAddress(alice.token, take.reviewId, 'pov_unknown')).status, 404);
    assert.equal((await uploadAddress(alice.token, 'rev_unknown', slot.povId)).status, 404);
  });
});

describe('tus host', () => {
  it('takes a file in pieces and reports its size and SHA-256; refresh-video waits for the end', async () => {
    const { alice, id, take, slot } = await publishedTake();
    const { json: address } = await uploadAddress(alice.token, take.reviewId, slot.povId);
    const file = testBytes(300_000);
    const refresh = () => standin.api('POST', `/reviews/${take.reviewId}/povs/${slot.povId}/refresh-video`, { token: alice.token });

    const created = await tusCreate(address, file.length, 'alice');
    assert.equal(created.status, 201);
    const location = created.headers.get('location');
    assert.ok(location.startsWith(`${standin.urls.tus}/`), location);
    assert.deepEqual(await tusOffset(address, location), { status: 200, offset: '0' });

    const first = await tusPatch(address, location, 0, file.subarray(0, 200_000));
    assert.equal(first.status, 204);
    assert.equal(first.headers.get('upload-offset'), '200000');
    assert.deepEqual([(await refresh()).status, (await refresh()).json], [409, { key: 'errors.videoNotUploaded' }]);

    const last = await tusPatch(address, location, 200_000, file.subarray(200_000));
    assert.equal(last.status, 204);
    assert.equal(last.headers.get('upload-offset'), String(file.length));
    assert.equal((await refresh()).status, 200);

    const { json: uploaded } = await standin.api('POST', `/capture-sessions/${id}/upload-status`, {
      token: alice.token, body: { povId: slot.povId, status: 'uploaded' },
    });
    assert.equal(uploaded.takes[0].uploads.find((u) => u.isMe).status, 'uploaded');

    const state = await standin.state();
    assert.equal(state.completedUploads.length, 1);
    const [done] = state.completedUploads;
    assert.deepEqual(
      [done.videoId, done.reviewId, done.povId, done.size, done.sha256, done.title, done.filetype],
      [address.videoId, take.reviewId, slot.povId, file.length, sha256(file), 'alice', 'video/mp4'],
    );
  });

  it('accepts an empty file at creation', async () => {
    const { alice, take, slot } = await publishedTake();
    const { json: address } = await uploadAddress(alice.token, take.reviewId, slot.povId);
    assert.equal((await tusCreate(address, 0)).status, 201);
    const { completedUploads } = await standin.state();
    assert.deepEqual(completedUploads.map((u) => [u.size, u.sha256]), [[0, sha256(Buffer.alloc(0))]]);
  });

  it('refuses requests whose signature headers are missing, wrong or expired', async () => {
    const { alice, bob, take, slot, other } = await publishedTake();
    const { json: address } = await uploadAddress(alice.token, take.reviewId, slot.povId);
    const { json: bobAddress } = await uploadAddress(bob.token, take.reviewId, other.povId);
    const created = await tusCreate(address, 10);
    const location = created.headers.get('location');

    const cases = [
      ['no signature', { AuthorizationSignature: undefined }, 401],
      ['no expiry', { AuthorizationExpire: undefined }, 401],
      ['no video', { VideoId: undefined }, 401],
      ['no library', { LibraryId: undefined }, 401],
      ['wrong signature', { AuthorizationSignature: '0'.repeat(64) }, 403],
      ['upper-case signature', { AuthorizationSignature: address.signature.toUpperCase() }, 403],
      ['later expiry than signed', { AuthorizationExpire: String(address.expirationTimestamp + 1) }, 403],
      ['other library', { LibraryId: '101' }, 403],
      ['other video, same signature', { VideoId: bobAddress.videoId }, 403],
    ];
    for (const [name, change, status] of cases) {
      const headers = tusHeaders(address, { 'Upload-Length': '10' });
      for (const [header, value] of Object.entries(change)) {
        if (value === undefined) delete headers[header];
        else headers[header] = value;
      }
      const res = await fetch(address.uploadUrl, { method: 'POST', headers });
      assert.equal(res.status, status, name);
      const head = await fetch(location, { method: 'HEAD', headers });
      assert.equal(head.status, status, `${name} (HEAD)`);
    }

    // Bob's own valid address cannot touch alice's upload.
    assert.equal((await tusOffset(bobAddress, location)).status, 403);
    assert.equal((await tusPatch(bobAddress, location, 0, Buffer.alloc(10))).status, 403);

    await standin.control('POST', '/settings', { uploadUrlTtlSeconds: -1 });
    const { json: expired } = await uploadAddress(alice.token, take.reviewId, slot.povId);
    assert.equal((await tusCreate(expired, 10)).status, 403);
    assert.equal((await tusOffset(expired, location)).status, 403);
    assert.deepEqual(await tusOffset(address, location), { status: 200, offset: '0' });
  });

  it('cuts a PATCH after the armed number of bytes; the upload resumes from the stored offset', async () => {
    const { alice, take, slot } = await publishedTake();
    const { json: address } = await uploadAddress(alice.token, take.reviewId, slot.povId);
    const file = testBytes(100_000, 7);
    const location = (await tusCreate(address, file.length)).headers.get('location');
    await standin.control('POST', '/faults', { pathPrefix: '/tus/uploads/', cutAfterBytes: 30_000 });
    assert.deepEqual(await tusOffset(address, location), { status: 200, offset: '0' }, 'a HEAD is not cut');

    await assert.rejects(tusPatch(address, location, 0, file));
    assert.deepEqual(await tusOffset(address, location), { status: 200, offset: '30000' });

    const rest = await tusPatch(address, location, 30_000, file.subarray(30_000));
    assert.equal(rest.status, 204);
    const { completedUploads } = await standin.state();
    assert.equal(completedUploads[0].sha256, sha256(file));
  });

  it('a cut longer than the piece keeps the whole piece but loses the answer', async () => {
    const { alice, take, slot } = await publishedTake();
    const { json: address } = await uploadAddress(alice.token, take.reviewId, slot.povId);
    const file = testBytes(5000, 3);
    const location = (await tusCreate(address, file.length)).headers.get('location');
    await standin.control('POST', '/faults', { pathPrefix: '/tus/uploads/', method: 'PATCH', cutAfterBytes: 1_000_000 });
    await assert.rejects(tusPatch(address, location, 0, file));
    assert.deepEqual(await tusOffset(address, location), { status: 200, offset: '5000' });
    assert.equal((await standin.state()).completedUploads[0].sha256, sha256(file));
  });
});

describe('the road of one take', () => {
  it('two players record, the host publishes, both videos arrive, the host closes the session', async () => {
    await standin.control('POST', '/settings', { startLeadMs: 50, stopLeadMs: 50 });
    const { alice, bob, id } = await sessionOfTwo(standin);
    const base = `/capture-sessions/${id}`;
    const post = (token, action, body = {}) => standin.api('POST', `${base}/${action}`, { token, body });

    await post(bob.token, 'ready', { ready: true });
    const { json: started } = await post(alice.token, 'start');
    for (const player of [alice, bob]) await post(player.token, 'report', { originMs: started.startAtMs });
    await post(alice.token, 'stop');
    for (const player of [alice, bob]) {
      await post(player.token, 'report', { originMs: started.startAtMs, durationSeconds: 2 });
    }
    const { json: published } = await post(alice.token, 'publish', { title: 'Scrim #1' });
    const { reviewId } = published.takes[0];

    const files = new Map();
    for (const [player, seed] of [[alice, 11], [bob, 12]]) {
      const { json: view } = await standin.api('GET', base, { token: player.token });
      const { povId, username } = view.takes[0].uploads.find((u) => u.isMe);
      await post(player.token, 'upload-status', { povId, status: 'uploading' });
      const { json: address } = await uploadAddress(player.token, reviewId, povId);
      const file = testBytes(20_000 + seed, seed);
      const location = (await tusCreate(address, file.length, username)).headers.get('location');
      assert.equal((await tusPatch(address, location, 0, file)).status, 204);
      assert.equal((await standin.api('POST', `/reviews/${reviewId}/povs/${povId}/refresh-video`, { token: player.token })).status, 200);
      await post(player.token, 'upload-status', { povId, status: 'uploaded' });
      files.set(povId, file);
    }

    const { json: done } = await standin.api('GET', base, { token: alice.token });
    assert.deepEqual(done.takes[0].uploads.map((u) => u.status), ['uploaded', 'uploaded']);
    assert.equal((await standin.api('POST', `${base}/leave`, { token: alice.token })).status, 204);
    assert.equal((await standin.api('GET', base, { token: bob.token })).json.status, 'closed');

    const { completedUploads } = await standin.state();
    assert.deepEqual(
      completedUploads.map((u) => [u.title, u.sha256]).sort(),
      [...files].map(([povId, file]) => [povId === done.takes[0].uploads[0].povId ? 'alice' : 'bob', sha256(file)]).sort(),
    );
  });
});
