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

// Names and values that look like credentials.
const SECRET_NAME = /(^|[^a-z])(api[-_]?key|key|token|secret|password|passwd|pwd|auth|authorization|bearer|credentials?|cookie)([^a-z]|$)/i;
const SECRET_PREFIX = /^(sk-|sk_|rk_|pk_live|ghp_|gho_|ghs_|github_pat_|glpat-|xox[abprs]-|AKIA|ASIA|AIza|eyJ|Bearer\s)/;

/** @param {string} value */
function secretValue(value) {
  if (SECRET_PREFIX.test(value)) return true;
  // A long run of letters and digits mixed, as keys are; ids with dashes and plain words are not.
  return (value.match(/[A-Za-z0-9]{24,}/g) || []).some((run) => /\d/.test(run) && /[A-Za-z]/.test(run));
}

/** @param {any} v */
function secretJSON(v) {
  if (typeof v === 'string') return secretValue(v);
  if (!v || typeof v !== 'object') return false;
  for (const [k, x] of Object.entries(v)) {
    if (SECRET_NAME.test(k) && typeof x === 'string' && x !== '') return true;
    if (secretJSON(x)) return true;
  }
  return false;
}

/**
 * Whether a text (JSON arguments, a command-line argument) may carry a credential.
 * @param {string} text
 */
export function looksSecret(text) {
  const t = String(text ?? '').trim();
  if (t.startsWith('{') || t.startsWith('[')) {
    try {
      return secretJSON(JSON.parse(t));
    } catch {
      // Not JSON: judged as plain text below.
    }
  }
  const flag = /^-{1,2}([^=\s]+)=(.*)$/s.exec(t);
  if (flag) return (SECRET_NAME.test(flag[1]) && flag[2] !== '') || secretValue(flag[2]);
  return secretValue(t) || /^[A-Z0-9_]+=/.test(t) && SECRET_NAME.test(t.split('=')[0]);
}

/**
 * Which command-line arguments to mask: credential-looking ones and the value after a credential flag.
 * @param {string[]} args
 */
export function secretArgs(args) {
  return args.map((a, i) => {
    if (looksSecret(a)) return true;
    const prev = i > 0 ? String(args[i - 1]) : '';
    return /^-{1,2}[^=]+$/.test(prev) && SECRET_NAME.test(prev.replace(/^-+/, ''));
  });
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

/** @param {any} v a text, or a JSON value written as text */
export function asText(v) {
  if (v === null || v === undefined) return '';
  return typeof v === 'string' ? v : JSON.stringify(v);
}

const MASK = '••••••••';

/** @param {any} v @param {boolean} named @returns {any} */
function maskValue(v, named) {
  if (typeof v === 'string') return v !== '' && v !== '[REDACTED]' && (named || secretValue(v)) ? MASK : v;
  if (Array.isArray(v)) return v.map((x) => maskValue(x, named));
  if (v && typeof v === 'object') {
    /** @type {Record<string, any>} */
    const out = {};
    for (const [k, x] of Object.entries(v)) out[k] = maskValue(x, named || SECRET_NAME.test(k));
    return out;
  }
  return v;
}

/**
 * A text with what looks like a credential masked, for display with no way to reveal it: in JSON
 * (a call's arguments) each credential-looking value alone, so the rest stays readable. The
 * daemon masks credentials itself; this is the second line for shapes it does not know.
 * @param {string} text
 */
export function maskText(text) {
  const t = String(text ?? '');
  const s = t.trim();
  if (s.startsWith('{') || s.startsWith('[')) {
    try {
      return JSON.stringify(maskValue(JSON.parse(s), false));
    } catch {
      // Not JSON: judged as one text below.
    }
  }
  return looksSecret(t) ? MASK : t;
}

/**
 * A server's address with its password and credential-looking query values masked.
 * @param {string} url
 */
export function maskURL(url) {
  let u;
  try {
    u = new URL(String(url));
  } catch {
    return maskText(String(url));
  }
  if (u.password) u.password = 'xxxxx';
  for (const [k, v] of [...u.searchParams]) if (SECRET_NAME.test(k) || secretValue(v)) u.searchParams.set(k, 'xxxxx');
  return u.toString();
}

/**
 * A count with its noun, singular for exactly one: "1 secret", "2 secrets", "0 alerts".
 * @param {number} n
 * @param {string} one
 * @param {string} [many] the plural when it is not one + "s"
 */
export function count(n, one, many) {
  const k = Number(n) || 0;
  return `${k} ${k === 1 ? one : many ?? `${one}s`}`;
}
