// Whether the daemon answers. A failed request or a closed feed starts quick checks of
// /api/health; the page shows "daemon unreachable — retrying" until one answers. While the daemon
// answers, a slow check every few seconds notices a daemon that stopped with no page request
// in flight, so the banner shows within 5 s of losing it.

const CHECK_MS = 2000;
const TIMEOUT_MS = 1500;

/** @type {Set<(up: boolean) => void>} */
const listeners = new Set();
/** @type {Set<(health: Record<string, unknown>) => void>} */
const healthListeners = new Set();
let up = true;
/** @type {Set<(damage: string) => void>} */
const storeListeners = new Set();
// What the daemon found wrong with its store's file ("" while nothing): its writes stop then.
let storeDamage = '';

/** @param {string} v */
function setStore(v) {
  if (v === storeDamage) return;
  storeDamage = v;
  for (const fn of storeListeners) fn(storeDamage);
}
/** @type {ReturnType<typeof setTimeout> | undefined} */
let timer;
let checking = false;

/** @param {boolean} v */
function set(v) {
  if (v === up) return;
  up = v;
  for (const fn of listeners) fn(up);
}

async function check() {
  if (checking) return;
  checking = true;
  const ctl = new AbortController();
  const t = setTimeout(() => ctl.abort(), TIMEOUT_MS);
  try {
    const res = await fetch('/api/health', { signal: ctl.signal, cache: 'no-store' });
    set(res.ok);
    if (res.ok) {
      const body = await res.json().catch(() => null);
      setStore(body && typeof body.store_error === 'string' ? body.store_error : '');
      if (body && typeof body === 'object') for (const fn of healthListeners) fn(body);
    }
  } catch {
    set(false);
  } finally {
    clearTimeout(t);
    checking = false;
  }
}

function loop() {
  clearTimeout(timer);
  timer = setTimeout(async () => {
    await check();
    loop();
  }, CHECK_MS);
}

/** A request failed for want of an answer: check now rather than at the next tick. */
export function reportUnreachable() {
  check();
}

/**
 * @param {(up: boolean) => void} fn called now and on every change
 * @returns {() => void} stop
 */
export function watchReach(fn) {
  listeners.add(fn);
  fn(up);
  if (typeof window !== 'undefined' && listeners.size === 1) loop();
  return () => {
    listeners.delete(fn);
    if (listeners.size === 0) clearTimeout(timer);
  };
}

/**
 * Every answer of the health check (for instance the audit entries that wait for the store).
 * @param {(health: Record<string, unknown>) => void} fn
 * @returns {() => void} stop
 */
export function watchHealth(fn) {
  healthListeners.add(fn);
  const stopReach = watchReach(() => {});
  check();
  return () => {
    healthListeners.delete(fn);
    stopReach();
  };
}

/**
 * @param {(damage: string) => void} fn called now and whenever what the daemon says of its store changes
 * @returns {() => void} stop
 */
export function watchStore(fn) {
  storeListeners.add(fn);
  fn(storeDamage);
  return () => storeListeners.delete(fn);
}
