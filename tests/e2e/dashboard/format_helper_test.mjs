// Which texts the dashboard masks until revealed: credential-looking arguments of calls and of
// server command lines; ordinary words, paths and ids stay readable.
//   CORVD_SOURCE_DIR=... node format_helper_test.mjs
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const { looksSecret, secretArgs } = await import(pathToFileURL(join(process.env.CORVD_SOURCE_DIR, 'ui/src/lib/format.js')).href);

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
const argLists = [
  [['--token', 'plainvalue', 'serve'], [false, true, false]],
  [['--server', '76ebd2b5-5f74-4689-98c7-e787321219ca'], [false, false]],
  [['-y', '@scope/pkg', '--api-key=abc'], [false, false, true]]
];

let failed = 0;
for (const [text, want] of texts) {
  if (looksSecret(text) !== want) {
    failed++;
    console.log(`FAIL: looksSecret(${JSON.stringify(text)}) is not ${want}`);
  }
}
for (const [args, want] of argLists) {
  const got = secretArgs(args);
  if (JSON.stringify(got) !== JSON.stringify(want)) {
    failed++;
    console.log(`FAIL: secretArgs(${JSON.stringify(args)}) = ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
  }
}
console.log(failed ? `${failed} case(s) failed` : `all ${texts.length + argLists.length} cases masked as expected`);
process.exit(failed ? 1 : 0);
