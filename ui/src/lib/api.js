// The one way pages talk to the daemon's REST API (same origin: the daemon serves the dashboard).
// Failures come in three styles: a plain text, a text that reads as {"error": ...}, or a JSON object
// with "error"; all of them become an ApiError whose message is the error's own text.
import { reportUnreachable } from './reach.js';

export class ApiError extends Error {
  /**
   * @param {number} status
   * @param {string} message
   */
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

/**
 * The error text of a failed reply, whichever style it came in.
 * @param {number} status
 * @param {string} body
 */
export function failureText(status, body) {
  const text = body.trim();
  if (text.startsWith('{')) {
    try {
      const obj = JSON.parse(text);
      if (obj && typeof obj.error === 'string' && obj.error) return obj.error;
      if (obj && typeof obj.message === 'string' && obj.message) return obj.message;
    } catch {
      // Not JSON after all: the text itself is the message.
    }
  }
  return text || `HTTP ${status}`;
}

/**
 * @param {string} method
 * @param {string} path
 * @param {any} [body] sent as JSON when given
 * @returns {Promise<any>} the parsed JSON reply, the text for other replies, null when empty
 */
export async function api(method, path, body) {
  /** @type {RequestInit} */
  const init = { method, headers: { Accept: 'application/json' } };
  if (body !== undefined) {
    init.headers = { ...init.headers, 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (err) {
    reportUnreachable();
    throw new ApiError(0, `the daemon is unreachable (${err instanceof Error ? err.message : String(err)})`);
  }
  const text = await res.text();
  if (!res.ok) throw new ApiError(res.status, failureText(res.status, text));
  if (!text.trim()) return null;
  if ((res.headers.get('Content-Type') || '').includes('json')) return JSON.parse(text);
  return text;
}

/**
 * For files edited as text: the body goes out as written and the reply comes back as text.
 * @param {string} method
 * @param {string} path
 * @param {string} [text]
 * @returns {Promise<string>}
 */
export async function apiText(method, path, text) {
  let res;
  try {
    res = await fetch(path, { method, body: text, headers: text === undefined ? {} : { 'Content-Type': 'application/json' } });
  } catch (err) {
    reportUnreachable();
    throw new ApiError(0, `the daemon is unreachable (${err instanceof Error ? err.message : String(err)})`);
  }
  const body = await res.text();
  if (!res.ok) throw new ApiError(res.status, failureText(res.status, body));
  return body;
}

/**
 * A file's text with its version: a read gives the ETag, a save sends it back as If-Match so a
 * file changed since it was loaded is refused (412) instead of overwritten.
 * @param {string} method
 * @param {string} path
 * @param {string} [text]
 * @param {string} [version]
 * @returns {Promise<{text: string, version: string}>}
 */
export async function apiFile(method, path, text, version) {
  /** @type {Record<string, string>} */
  const headers = {};
  if (text !== undefined) headers['Content-Type'] = 'application/json';
  if (version) headers['If-Match'] = version;
  let res;
  try {
    res = await fetch(path, { method, body: text, headers, cache: 'no-store' });
  } catch (err) {
    reportUnreachable();
    throw new ApiError(0, `the daemon is unreachable (${err instanceof Error ? err.message : String(err)})`);
  }
  const body = await res.text();
  if (!res.ok) throw new ApiError(res.status, failureText(res.status, body));
  return { text: body, version: res.headers.get('ETag') || '' };
}

/** @param {string} path */
export const getJSON = (path) => api('GET', path);

/** @param {unknown} err */
export function messageOf(err) {
  return err instanceof Error ? err.message : String(err);
}

/** Path segment encoding for identifiers and names taken from servers and clients. */
export const seg = encodeURIComponent;

/**
 * A page's action runner: run(done, fn) runs fn, then reloads the page's data; the outcome goes to
 * show as the notice and error lines the page prints. done is the notice, or a function of fn's
 * result that gives it.
 * @param {() => Promise<any>} reload
 * @param {(notice: string, error: string) => void} show
 * @returns {(done: string | ((result: any) => string), fn: () => Promise<any>) => Promise<void>}
 */
export function actionRunner(reload, show) {
  return async (done, fn) => {
    let result;
    try {
      result = await fn();
    } catch (err) {
      show('', messageOf(err));
      return;
    }
    // The notice may depend on what the daemon answered.
    show(typeof done === 'function' ? done(result) : done, '');
    await reload();
  };
}
