// One WebSocket to the activity feed for the whole page. It reconnects with back-off and tells
// subscribers when it is back, so pages refetch what they may have missed meanwhile.

import { reportUnreachable } from './reach.js';

/** @typedef {{ type: string, data: any }} LiveMessage */

/** @type {Set<(m: LiveMessage) => void>} */
const listeners = new Set();
/** @type {Set<() => void>} */
const reconnectListeners = new Set();
/** @type {Set<(s: string) => void>} */
const stateListeners = new Set();
/** @type {WebSocket | null} */
let socket = null;
let delay = 1000;
let state = 'connecting';
let everOpened = false;
/** @type {ReturnType<typeof setTimeout> | undefined} */
let timer;

const MAX_DELAY = 30000;

/** @param {string} s */
function setState(s) {
  state = s;
  for (const fn of stateListeners) fn(s);
}

/**
 * Audit entries reach the feed bare ({"type":"audit", ...}); other messages as {"type", "data"}.
 * @param {any} raw
 * @returns {LiveMessage | null}
 */
export function normalise(raw) {
  if (!raw || typeof raw !== 'object') return null;
  if ('data' in raw && typeof raw.type === 'string' && Object.keys(raw).length === 2) {
    return { type: raw.type, data: raw.data };
  }
  if (typeof raw.decision === 'string') return { type: 'audit', data: raw };
  return typeof raw.type === 'string' ? { type: raw.type, data: raw } : null;
}

/**
 * Hands one message of the feed to the subscribers. A "missed_events" notice says the daemon
 * dropped messages for this page because it read too slowly: what is shown may lack them, so
 * the subscribers refetch, as after a reconnect.
 * @param {LiveMessage} msg
 */
export function dispatch(msg) {
  if (msg.type === 'missed_events') {
    for (const fn of reconnectListeners) fn();
    return;
  }
  for (const fn of listeners) fn(msg);
}

function connect() {
  if (typeof window === 'undefined' || socket) return;
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  const ws = new WebSocket(`${scheme}://${location.host}/api/ws/activity`);
  socket = ws;
  setState('connecting');
  ws.onopen = () => {
    delay = 1000;
    setState('open');
    if (everOpened) for (const fn of reconnectListeners) fn();
    everOpened = true;
  };
  ws.onmessage = (ev) => {
    let msg;
    try {
      msg = normalise(JSON.parse(String(ev.data)));
    } catch {
      return;
    }
    if (msg) dispatch(msg);
  };
  ws.onclose = () => {
    socket = null;
    // A feed that closes may mean the daemon went away: have it checked at once.
    if (everOpened) reportUnreachable();
    setState('closed');
    timer = setTimeout(connect, delay);
    delay = Math.min(delay * 2, MAX_DELAY);
  };
}

/**
 * @param {(m: LiveMessage) => void} onMessage
 * @param {() => void} [onReconnect] called after the connection came back, or after messages
 *   were missed (refetch then)
 * @returns {() => void} unsubscribe
 */
export function subscribe(onMessage, onReconnect) {
  listeners.add(onMessage);
  if (onReconnect) reconnectListeners.add(onReconnect);
  connect();
  return () => {
    listeners.delete(onMessage);
    if (onReconnect) reconnectListeners.delete(onReconnect);
  };
}

/**
 * @param {(s: string) => void} fn
 * @returns {() => void}
 */
export function watchState(fn) {
  stateListeners.add(fn);
  fn(state);
  connect();
  return () => stateListeners.delete(fn);
}

export function stopLive() {
  clearTimeout(timer);
}
