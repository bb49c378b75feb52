// The dashboard's fetch helper against replies in the daemon's three failure styles: each becomes
// an error whose message is the error's own text.
// usage: node --test api_helper.test.mjs (CORVD_UI_LIB names ui/src/lib)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const { api, failureText, ApiError, actionRunner } = await import(pathToFileURL(join(process.env.CORVD_UI_LIB, 'api.js')).href);

/** @param {(path: string, init: any) => Response | Promise<Response>} fn */
function replyWith(fn) {
  globalThis.fetch = async (path, init) => fn(path, init);
}

const failures = [
  // [status, content type, body, message]
  [500, 'text/plain; charset=utf-8', 'db error\n', 'db error'],
  [404, 'text/plain; charset=utf-8', '{"error":"server not found"}\n', 'server not found'],
  [400, 'text/plain; charset=utf-8', '{"error":"name \\"x\\" taken"}\n', 'name "x" taken'],
  [409, 'application/json', '{"error":"already exists","id":"7"}\n', 'already exists'],
  [502, 'text/plain', '{not json\n', '{not json'],
  [503, 'text/plain', '', 'HTTP 503']
];

for (const [status, type, body, want] of failures) {
  test(`a ${status} reply ${JSON.stringify(body)} reads as "${want}"`, async () => {
    assert.equal(failureText(status, body), want);
    replyWith(() => new Response(body, { status, headers: { 'Content-Type': type } }));
    await assert.rejects(api('GET', '/api/x'), (err) => err instanceof ApiError && err.status === status && err.message === want);
  });
}

test('a body goes out as JSON and a JSON reply comes back parsed', async () => {
  replyWith((_path, init) => new Response(init.body, { status: 200, headers: { 'Content-Type': 'application/json' } }));
  assert.deepEqual(await api('PUT', '/api/x', { enabled: true }), { enabled: true });
});

test('an empty reply is null', async () => {
  replyWith(() => new Response(null, { status: 204 }));
  assert.equal(await api('DELETE', '/api/x'), null);
});

test('an unreachable daemon is said so', async () => {
  replyWith(() => {
    throw new TypeError('Failed to fetch');
  });
  await assert.rejects(api('GET', '/api/x'), (err) => err.status === 0 && err.message.includes('unreachable'));
});

test("an action's notice may come from the daemon's reply", async () => {
  const shown = [];
  let reloads = 0;
  const run = actionRunner(async () => void reloads++, (n, e) => shown.push([n, e]));
  await run((r) => (r.protected ? 'protected and moved' : 'moved'), async () => ({ protected: true }));
  await run('plain', async () => null);
  await run('never', async () => {
    throw new ApiError(500, 'boom');
  });
  assert.deepEqual(shown, [['protected and moved', ''], ['plain', ''], ['', 'boom']]);
  assert.equal(reloads, 2);
});
