// Small text helpers shared by the pages. Everything they return is rendered as text.

/** @param {string | null | undefined} iso */
export function when(iso) {
  if (!iso) return '';
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? String(iso) : d.toLocaleString();
}

/** @param {number} ms */
export function left(ms) {
  if (ms <= 0) return 'expired';
  const s = Math.ceil(ms / 1000);
  return s >= 60 ? `${Math.floor(s / 60)} min ${s % 60} s left` : `${s} s left`;
}

// Argument names and values that look like credentials.
const SECRET_KEY = /(key|token|secret|password|passwd|auth|bearer|credential)/i;
const SECRET_VALUE = /^(sk-|ghp_|gho_|xox[abp]-|AKIA|eyJ)|[A-Za-z0-9_\-]{32,}/;

/** @param {string} text */
export function looksSecret(text) {
  return SECRET_KEY.test(text) || SECRET_VALUE.test(text);
}

/**
 * A short one-line text of a JSON value or text.
 * @param {any} v
 * @param {number} [max]
 */
export function brief(v, max = 160) {
  let s = typeof v === 'string' ? v : JSON.stringify(v);
  if (s === undefined || s === null) s = '';
  return s.length > max ? `${s.slice(0, max - 1)}…` : s;
}

/** @param {any} v */
export function list(v) {
  return Array.isArray(v) ? v : [];
}

/**
 * The text of a nullable store column, which arrives as {"String": ..., "Valid": ...}.
 * @param {any} v
 */
export function ns(v) {
  if (v && typeof v === 'object' && 'Valid' in v) return v.Valid ? String(v.String ?? v.Int64 ?? v.Float64 ?? '') : '';
  return v === null || v === undefined ? '' : String(v);
}
