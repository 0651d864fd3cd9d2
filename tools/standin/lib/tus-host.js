// The upload host: a real tus 1.0.0 server with a file store, behind the service's signature check.

import { createHash, randomBytes } from 'node:crypto';
import { createReadStream } from 'node:fs';
import { readdir, rm } from 'node:fs/promises';
import { join } from 'node:path';
import { Server } from '@tus/server';
import { FileStore } from '@tus/file-store';
import { sendText } from './http.js';
import { signaturesEqual, uploadSignature } from './signature.js';

const HOP_HEADERS = new Set(['content-length', 'transfer-encoding', 'connection', 'keep-alive', 'expect']);

export class TusHost {
  // `lookupVideo(videoId)` gives the video the service issued an upload address for, or undefined.
  constructor({ directory, path, secret, libraryId, nowMs, lookupVideo }) {
    this.directory = directory;
    this.path = path;
    this.secret = secret;
    this.libraryId = libraryId;
    this.nowMs = nowMs;
    this.lookupVideo = lookupVideo;
    this.store = new FileStore({ directory });
    this.server = new Server({
      path,
      datastore: this.store,
      namingFunction: () => randomBytes(16).toString('hex'),
      onUploadCreate: async (req, upload) => {
        this.register(upload.id, req.headers.get('videoid'));
        return {};
      },
      // Runs before the final answer, so a client that sees its last 204 finds the upload complete.
      onUploadFinish: async (req, upload) => {
        await this.complete(upload);
        return {};
      },
    });
    this.clear();
  }

  clear() {
    this.uploads = new Map();
    this.completed = new Map();
    this.latestByVideo = new Map();
  }

  async reset() {
    this.clear();
    for (const name of await readdir(this.directory)) {
      await rm(join(this.directory, name), { recursive: true, force: true });
    }
  }

  owns(path) {
    return path === this.path || path.startsWith(`${this.path}/`);
  }

  register(uploadId, videoId) {
    this.uploads.set(uploadId, { uploadId, videoId, createdAtMs: this.nowMs() });
    this.latestByVideo.set(videoId, uploadId);
  }

  async complete(upload) {
    const videoId = this.uploads.get(upload.id)?.videoId ?? null;
    const video = (videoId !== null && this.lookupVideo(videoId)) || {};
    const file = join(this.directory, upload.id);
    this.completed.set(upload.id, {
      uploadId: upload.id,
      videoId,
      libraryId: this.libraryId,
      reviewId: video.reviewId ?? null,
      povId: video.povId ?? null,
      userId: video.userId ?? null,
      size: upload.size,
      sha256: await fileSha256(file),
      filetype: upload.metadata?.filetype ?? null,
      title: upload.metadata?.title ?? null,
      path: file,
      completedAtMs: this.nowMs(),
    });
  }

  // The latest upload created for the video is the one the host keeps.
  isVideoComplete(videoId) {
    const uploadId = this.latestByVideo.get(videoId);
    return uploadId !== undefined && this.completed.has(uploadId);
  }

  // Missing headers: 401. Wrong library, wrong or expired signature, unknown video, or an upload of
  // another video: 403.
  refusal(req, path) {
    const signature = req.headers.authorizationsignature;
    const expire = req.headers.authorizationexpire;
    const videoId = req.headers.videoid;
    const libraryId = req.headers.libraryid;
    if (!signature || !expire || !videoId || !libraryId) return [401, 'missing upload authorization headers'];
    if (!/^-?[0-9]{1,18}$/.test(expire)) return [403, 'invalid AuthorizationExpire'];
    if (libraryId !== this.libraryId) return [403, 'unknown library'];
    if (!signaturesEqual(signature, uploadSignature(libraryId, this.secret, expire, videoId))) {
      return [403, 'invalid signature'];
    }
    if (Number(expire) * 1000 < this.nowMs()) return [403, 'signature expired'];
    if (!this.lookupVideo(videoId)) return [403, 'unknown video'];
    if (path !== this.path) {
      const upload = this.uploads.get(path.slice(this.path.length + 1));
      if (upload && upload.videoId !== videoId) return [403, 'upload belongs to another video'];
    }
    return null;
  }

  async handle(req, res, path, fault) {
    if (req.method !== 'OPTIONS') {
      const refusal = this.refusal(req, path);
      if (refusal) {
        req.resume();
        sendText(res, refusal[0], `${refusal[1]}\n`, 'text/plain; charset=utf-8', { 'Tus-Resumable': '1.0.0' });
        return;
      }
    }
    if (req.method === 'PATCH' && fault && fault.cutAfterBytes !== null) {
      await this.patchThenCut(req, fault.cutAfterBytes);
      return;
    }
    await this.server.handle(req, res);
  }

  // Stores the first `limit` bytes of the piece (all of it when shorter), then drops the connection
  // without answering, as a network failure in the middle of a PATCH would.
  async patchThenCut(req, limit) {
    const body = await readPrefix(req, limit);
    const headers = new Headers();
    for (const [name, value] of Object.entries(req.headers)) {
      if (!HOP_HEADERS.has(name)) headers.set(name, Array.isArray(value) ? value.join(', ') : value);
    }
    headers.set('content-length', String(body.length));
    const request = new Request(`http://${req.headers.host}${req.url}`, { method: 'PATCH', headers, body });
    try {
      await this.server.handleWeb(request);
    } finally {
      req.socket.destroy();
    }
  }

  async snapshot() {
    const uploads = [];
    for (const entry of this.uploads.values()) {
      let offset = null;
      let size = null;
      try {
        const upload = await this.store.getUpload(entry.uploadId);
        offset = upload.offset;
        size = upload.size ?? null;
      } catch {
        // Removed behind our back: shown without offset.
      }
      uploads.push({ ...entry, offset, size, complete: this.completed.has(entry.uploadId) });
    }
    return { uploads, completedUploads: [...this.completed.values()].map((c) => ({ ...c })) };
  }
}

function readPrefix(req, limit) {
  return new Promise((resolve) => {
    const chunks = [];
    let got = 0;
    const finish = () => {
      req.off('data', onData);
      req.pause();
      resolve(Buffer.concat(chunks));
    };
    const onData = (chunk) => {
      const need = limit - got;
      if (chunk.length >= need) {
        chunks.push(chunk.subarray(0, need));
        got = limit;
        finish();
      } else {
        chunks.push(chunk);
        got += chunk.length;
      }
    };
    if (limit === 0) {
      finish();
      return;
    }
    req.on('data', onData);
    req.once('end', finish);
    req.once('error', finish);
  });
}

function fileSha256(path) {
  return new Promise((resolve, reject) => {
    const hash = createHash('sha256');
    createReadStream(path)
      .on('data', (chunk) => hash.update(chunk))
      .on('end', () => resolve(hash.digest('hex')))
      .on('error', reject);
  });
}
