// Reads from the daemon's REST API. The daemon serves the dashboard too, so /api is on the same origin.

/**
 * @param {string} path
 * @returns {Promise<any>}
 */
export async function getJSON(path) {
  const res = await fetch(path, { headers: { Accept: 'application/json' } });
  if (!res.ok) throw new Error(`${path}: HTTP ${res.status}`);
  return res.json();
}
