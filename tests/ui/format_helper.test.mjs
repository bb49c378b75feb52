// Which texts the dashboard masks until revealed: credential-looking arguments of calls and of
// server command lines; ordinary words, paths and ids stay readable.
// usage: node --test format_helper.test.mjs (CORVD_UI_LIB names ui/src/lib)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const { count, looksSecret, secretArgs } = await import(pathToFileURL(join(process.env.CORVD_UI_LIB, 'format.js')).href);

const texts = [
  ['{"message":"approved by keyboard"}', false],
  ['{"message":"hi","api_key":"abc"}', true],
  ['{"headers":{"Authorization":"Bearer x"}}', true],
  ['{"token":""}', false],
  ['{"q":"ghp_0123456789abcdefghij0123456789abcdef"}', true],
  ['--api-key=sk-live-abcdef123456', true],
  ['--port=8080', false],
  ['/work/tests/node_modules/@modelcontextprotocol/server-everything/dist/index.js', false],
  ['76ebd2b5-5f74-4689-98c7-e787321219ca', false],
  ['stdio', false],
  ['AKIAIOSFODNN7EXAMPLE', true],
  ['GITHUB_TOKEN=abc', true]
];

for (const [text, want] of texts) {
  test(`${text} is ${want ? 'masked' : 'shown'}`, () => assert.equal(looksSecret(text), want));
}

test('the value after a credential flag is masked, other arguments are not', () => {
  assert.deepEqual(secretArgs(['--token', 'plainvalue', 'serve']), [false, true, false]);
  assert.deepEqual(secretArgs(['--server', '76ebd2b5-5f74-4689-98c7-e787321219ca']), [false, false]);
  assert.deepEqual(secretArgs(['-y', '@scope/pkg', '--api-key=abc']), [false, false, true]);
});

test('counts read right in the singular and the plural', () => {
  const cases = [
    [[0, 'alert'], '0 alerts'],
    [[1, 'alert'], '1 alert'],
    [[2, 'secret'], '2 secrets'],
    [[1, 'entry', 'entries'], '1 entry'],
    [[3, 'entry', 'entries'], '3 entries'],
    [[undefined, 'token'], '0 tokens']
  ];
  for (const [[n, one, many], want] of cases) assert.equal(count(n, one, many), want);
});
