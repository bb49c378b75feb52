// The Overview's words for the connectivity check: a server tried and failed points at its
// configuration; one nothing has tried yet (an HTTP server its clients reach directly, never
// probed) is only "not checked yet", never told to check its configuration.
// usage: node --test checks_helper.test.mjs (CORVD_UI_LIB names ui/src/lib)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const { checkText, checkTitle } = await import(pathToFileURL(join(process.env.CORVD_UI_LIB, 'checks.js')).href);

const conn = (servers) => ({ name: 'server_connectivity', status: 'warn', message: 'from the daemon', servers });

const cases = [
  ['an unprobed HTTP server', [{ id: 'r', name: 'remote', checked: false }], 'remote: not checked yet — probe it'],
  ['two unprobed servers', [{ id: 'a', name: 'a', checked: false }, { id: 'b', name: 'b', checked: false }],
    'a and b: not checked yet — probe them'],
  ['a server that failed', [{ id: 'x', name: 'broken', checked: true }], 'broken has never connected — check its configuration'],
  // A daemon that does not say whether a server was tried: as before.
  ['a server without the member', [{ id: 'x', name: 'old' }], 'old has never connected — check its configuration'],
  ['both kinds', [{ id: 'x', name: 'broken', checked: true }, { id: 'r', name: 'remote', checked: false }],
    'broken has never connected — check its configuration; remote: not checked yet — probe it']
];

for (const [what, servers, want] of cases) {
  test(`${what} reads "${want}"`, () => assert.equal(checkText(conn(servers)), want));
}

test('an unchecked server is never told to check its configuration', () => {
  const text = checkText(conn([{ id: 'r', name: 'remote', checked: false }]));
  assert.ok(!/configuration|never connected/.test(text), text);
});

test('other checks keep their message, and the title names no verdict', () => {
  assert.equal(checkText({ name: 'tool_integrity', message: '2 tool integrity approval(s) pending' }),
    '2 tool integrity approval(s) pending');
  assert.equal(checkTitle('server_connectivity'), 'Server connections');
});
