// The daemon's health checks in words for a person: what each is about and, where a check
// concerns servers, which ones by name (a check's identifier is for the doctor command).
import { list } from './format.js';

/** @type {Record<string, string>} */
const TITLES = {
  gateway_running: 'Gateway',
  server_connectivity: 'Server connections',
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
 * The check's message, naming the servers it counts: those tried and failed point at their
 * configuration; those nothing has tried yet are only "not checked yet". The page adds where
 * (" on MCP servers"), once for the whole line.
 * @param {any} check
 */
export function checkText(check) {
  const servers = list(check?.servers);
  if (check?.name === 'server_connectivity' && servers.length) {
    const nameOf = (/** @type {any} */ s) => String(s?.name || s?.id || '');
    const failed = servers.filter((s) => s?.checked !== false).map(nameOf);
    const fresh = servers.filter((s) => s?.checked === false).map(nameOf);
    const parts = [];
    if (failed.length) {
      const one = failed.length === 1;
      parts.push(`${joinNames(failed)} ${one ? 'has' : 'have'} never connected — check ${one ? 'its' : 'their'} configuration`);
    }
    if (fresh.length) parts.push(`${joinNames(fresh)}: not checked yet — probe ${fresh.length === 1 ? 'it' : 'them'}`);
    return parts.join('; ');
  }
  return String(check?.message ?? '');
}
