import { timingSafeEqual } from 'node:crypto';
import { sha256Hex } from './ids.js';

// The upload host's signature: lower-case hex SHA-256 of library id, secret, expiration and video id,
// concatenated in that order without separators.
export function uploadSignature(libraryId, secret, expiration, videoId) {
  return sha256Hex(`${libraryId}${secret}${expiration}${videoId}`);
}

export function signaturesEqual(given, expected) {
  const a = Buffer.from(given, 'utf8');
  const b = Buffer.from(expected, 'utf8');
  return a.length === b.length && timingSafeEqual(a, b);
}
