import { HttpError } from './http.js';

// Faults armed by tests: each rule hits the next `count` requests that match its method and path.
export class FaultBook {
  constructor() {
    this.rules = [];
    this.nextId = 1;
  }

  add(wanted) {
    const rule = validateRule(wanted);
    rule.id = this.nextId++;
    this.rules.push(rule);
    return rule;
  }

  // Takes one hit of the first matching rule, or null.
  take(method, path) {
    const rule = this.rules.find((r) => r.remaining > 0 && matches(r, method, path));
    if (!rule) return null;
    rule.remaining -= 1;
    rule.hits += 1;
    return rule;
  }

  clear() {
    this.rules = [];
  }

  list() {
    return this.rules.map((r) => ({ ...r }));
  }
}

// A cut inside the body only makes sense for an upload piece, so such a rule waits for a PATCH.
function matches(rule, method, path) {
  if (rule.method && rule.method !== method) return false;
  if (rule.cutAfterBytes !== null && method !== 'PATCH') return false;
  if (rule.path !== null && rule.path !== path) return false;
  if (rule.pathPrefix !== null && !path.startsWith(rule.pathPrefix)) return false;
  return true;
}

function validateRule(wanted) {
  const bad = () => new HttpError(400, 'errors.invalidFault');
  const { path = null, pathPrefix = null, method = null, count = 1, status = null, body, headers = {},
    delayMs = 0, answerDelayMs = 0, jitterMs = 0, cut = false, cutAfterBytes = null } = wanted;
  if (path === null && pathPrefix === null) throw bad();
  if (path !== null && typeof path !== 'string') throw bad();
  if (pathPrefix !== null && typeof pathPrefix !== 'string') throw bad();
  if (method !== null && typeof method !== 'string') throw bad();
  if (!Number.isInteger(count) || count < 1) throw bad();
  if (status !== null && !(Number.isInteger(status) && status >= 100 && status <= 599)) throw bad();
  for (const ms of [delayMs, answerDelayMs, jitterMs]) {
    if (!Number.isInteger(ms) || ms < 0) throw bad();
  }
  if (jitterMs > 0 && delayMs === 0 && answerDelayMs === 0) throw bad();
  if (typeof cut !== 'boolean') throw bad();
  if (cutAfterBytes !== null && !(Number.isInteger(cutAfterBytes) && cutAfterBytes >= 0)) throw bad();
  if (headers === null || typeof headers !== 'object' || Array.isArray(headers)) throw bad();
  if (status === null && !cut && cutAfterBytes === null && delayMs === 0 && answerDelayMs === 0) throw bad();
  return {
    path, pathPrefix, method: method === null ? null : method.toUpperCase(), remaining: count, hits: 0,
    status, body: body === undefined ? null : body, headers, delayMs, answerDelayMs, jitterMs, cut, cutAfterBytes,
  };
}

// One draw of a delay: uniform within `jitterMs` either side, never below zero.
export function drawDelay(ms, jitterMs) {
  if (ms === 0) return 0;
  return Math.max(0, ms + (Math.random() * 2 - 1) * jitterMs);
}
