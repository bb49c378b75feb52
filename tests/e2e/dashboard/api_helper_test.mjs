// The dashboard's fetch helper against replies in the daemon's three failure styles: each becomes
// an error whose message is the error's own text.
//   CORVD_SOURCE_DIR=... node api_helper_test.mjs
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const { api, failureText, ApiError } = await import(pathToFileURL(join(process.env.CORVD_SOURCE_DIR, 'ui/src/lib/api.js')).href);

const cases = [
  // [status, content type, body, message]
  [500, 'text/plain; charset=utf-8', 'db error\n', 'db error'],
  [404, 'text/plain; charset=utf-8', '{"error":"server not found"}\n', 'server not found'],
  [400, 'text/plain; charset=utf-8', '{"error":"name \\"x\\" taken"}\n', 'name "x" taken'],
  [409, 'application/json', '{"error":"already exists","id":"7"}\n', 'already exists'],
  [502, 'text/plain', '{not json\n', '{not json'],
  [503, 'text/plain', '', 'HTTP 503']
];

let failed = 0;
for (const [status, type, body, want] of cases) {
  try {
    assert.equal(failureText(status, body), want);
    globalThis.fetch = async () => new Response(body, { status, headers: { 'Content-Type': type } });
    await assert.rejects(api('GET', '/api/x'), (err) => err instanceof ApiError && err.status === status && err.message === want);
  } catch (err) {
    failed++;
    console.log(`FAIL: ${status} ${JSON.stringify(body)}: ${err.message}`);
  }
}

// Success: JSON when the reply says so, text otherwise, null for an empty body; the body goes out as JSON.
globalThis.fetch = async (_path, init) => new Response(init.body ?? '', { status: 200, headers: { 'Content-Type': 'application/json' } });
assert.deepEqual(await api('PUT', '/api/x', { enabled: true }), { enabled: true });
globalThis.fetch = async () => new Response(null, { status: 204 });
assert.equal(await api('DELETE', '/api/x'), null);
globalThis.fetch = async () => {
  throw new TypeError('Failed to fetch');
};
await assert.rejects(api('GET', '/api/x'), (err) => err.status === 0 && err.message.includes('unreachable'));

console.log(failed ? `${failed} case(s) failed` : `all ${cases.length} failure styles read`);
process.exit(failed ? 1 : 0);
