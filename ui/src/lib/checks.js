// The daemon's health checks in words for a person: what each is about and, where a check
// concerns servers, which ones by name (a check's identifier is for the doctor command).
import { list } from './format.js';

/** @type {Record<string, string>} */
const TITLES = {
  gateway_running: 'Gateway',
  server_connectivity: 'Servers that never connected',
  oauth_token: 'Upstream sign-in',
  missing_secret: 'Missing vault secret',
  tool_integrity: 'Tool changes to review',
  bypass_log: 'Calls in log-only mode'
};

/** @param {string} name */
export function checkTitle(name) {
  if (TITLES[name]) return TITLES[name];
  const words = String(name || 'check').replace(/[_-]+/g, ' ').trim();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

/**
 * Names as a sentence lists them: "a", "a and b", "a, b and c", "a, b, c and 2 more".
 * @param {string[]} names
 */
export function joinNames(names) {
  if (names.length <= 1) return names.join('');
  const shown = names.length > 4 ? names.slice(0, 3) : names.slice(0, -1);
  const last = names.length > 4 ? `${names.length - 3} more` : names[names.length - 1];
  return `${shown.join(', ')} and ${last}`;
}

/**
 * The check's message, naming the servers it counts.
 * @param {any} check
 */
export function checkText(check) {
  const servers = list(check?.servers).map((s) => String(s?.name || s?.id || ''));
  if (check?.name === 'server_connectivity' && servers.length) {
    const one = servers.length === 1;
    return `${joinNames(servers)} ${one ? 'has' : 'have'} never connected — check ${one ? 'its' : 'their'} configuration`;
  }
  return String(check?.message ?? '');
}
