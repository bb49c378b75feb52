// Server names by id, for the places that receive only ids (feed entries, approvals).
import { getJSON } from '$lib/api.js';

const names = $state({ /** @type {Record<string, string>} */ map: {} });
let last = 0;
/** @type {Promise<void> | null} */
let inFlight = null;

/** Reloads the names; at most once every 5 s unless forced. */
export function refreshNames(force = false) {
  if (inFlight || (!force && Date.now() - last < 5000)) return inFlight;
  last = Date.now();
  inFlight = getJSON('/api/servers')
    .then((list) => {
      /** @type {Record<string, string>} */
      const m = {};
      if (Array.isArray(list)) for (const s of list) m[s.id] = s.name;
      names.map = m;
    })
    .catch(() => {
      // Ids stand in for names until the next try.
    })
    .finally(() => (inFlight = null));
  return inFlight;
}

/**
 * @param {string} id
 * @returns {string} the server's name, or the id while it is unknown
 */
export function nameOf(id) {
  const n = names.map[id];
  if (n === undefined && id) queueMicrotask(() => refreshNames());
  return n ?? id;
}
