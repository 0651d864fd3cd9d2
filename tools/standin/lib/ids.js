import { createHash, randomBytes, randomUUID } from 'node:crypto';

export function randomId(prefix) {
  return `${prefix}_${randomBytes(8).toString('hex')}`;
}

export function randomToken(bytes = 32) {
  return randomBytes(bytes).toString('base64url');
}

export function uuid() {
  return randomUUID();
}

// No 0/O or 1/I so that a code read aloud is typed right.
const INVITE_ALPHABET = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';

export function inviteCode(length = 6) {
  const bytes = randomBytes(length);
  let code = '';
  for (const byte of bytes) code += INVITE_ALPHABET[byte % INVITE_ALPHABET.length];
  return code;
}

export function sha256Base64Url(text) {
  return createHash('sha256').update(text, 'utf8').digest('base64url');
}

export function sha256Hex(text) {
  return createHash('sha256').update(text, 'utf8').digest('hex');
}
