// What a newcomer meets in the dashboard, in Debian's chromium against the real daemon with an
// empty HOME: the first page says which client files would be read and where to add one, the
// vault's alerts say what each is and what clears it, and an install with no client ticked says
// so and writes no client file. Screenshots at both window sizes go under the build tree.
//   CORVD_SOURCE_DIR=... CORVD_BINARY_DIR=... node newcomer_browser_test.mjs
import { chmodSync, existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { BINARY_DIR, Daemon, EVERYTHING, Home, chromiumPath, eventually, sleep, writeFile } from './harness.mjs';

const SKIP = 77;
const SIZES = [
  { width: 1280, height: 800 },
  { width: 390, height: 844 }
];

let playwright;
try {
  playwright = await import('playwright-core');
} catch {
  console.log('SKIP: playwright-core is not installed (run scripts/setup)');
  process.exit(SKIP);
}
if (!chromiumPath()) {
  console.log('SKIP: chromium is not installed (run scripts/setup)');
  process.exit(SKIP);
}
if (!existsSync(EVERYTHING)) {
  console.log('SKIP: the npm test peers are missing (run scripts/setup)');
  process.exit(SKIP);
}

const failures = [];
// A nullable text of the catalogue's rows: a text, or {String, Valid}.
const text = (v) => (v && typeof v === 'object' ? (v.Valid ? v.String : '') : v || '');
function check(cond, what) {
  if (!cond) {
    failures.push(what);
    console.log(`FAIL: ${what}`);
  }
  return cond;
}
async function step(name, fn) {
  try {
    await fn();
    console.log(`step ${name}: done`);
  } catch (err) {
    failures.push(`${name}: ${err?.stack || err}`);
    console.log(`FAIL: ${name}: ${err?.stack || err}`);
    // What the page showed when the step gave up.
    await failedPage?.screenshot({ path: join(shots, `newcomer-failed-${name.replace(/\W+/g, '-')}.png`), fullPage: true }).catch(() => {});
  }
}
/** @type {any} */
let failedPage = null;

const home = new Home();
// The package launcher an install records starts the local reference server: nothing is fetched.
const fakebin = join(home.path, 'fakebin');
writeFile(join(fakebin, 'npx'), `#!/bin/sh\nexec node '${EVERYTHING}' stdio\n`);
chmodSync(join(fakebin, 'npx'), 0o755);
const daemonEnv = { PATH: `${fakebin}:${process.env.PATH || '/usr/bin:/bin'}` };
let daemon = new Daemon(home, daemonEnv);
const shots = join(BINARY_DIR, 'tests/e2e/dashboard-screenshots');
mkdirSync(shots, { recursive: true });
let browser;

try {
  await daemon.listening();
  browser = await playwright.chromium.launch({
    executablePath: chromiumPath(),
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage']
  });
  const context = await browser.newContext({ viewport: SIZES[0] });
  const page = await context.newPage();
  failedPage = page;
  const problems = [];
  page.on('pageerror', (err) => problems.push(`script error: ${err.message}`));
  page.on('response', (res) => {
    const url = new URL(res.url());
    if (url.pathname.startsWith('/api/') && res.status() >= 400) problems.push(`API ${res.request().method()} ${url.pathname} answered ${res.status()}`);
  });
  let base = daemon.origin;
  const shoot = async (name, size) => {
    await page.screenshot({ path: join(shots, `newcomer-${name}-${size.width}x${size.height}.png`), fullPage: true });
    const wide = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    check(wide <= 0, `${name} at ${size.width}x${size.height} scrolls sideways by ${wide}px`);
  };
  const clients = (await daemon.api('GET', '/api/clients')).json || [];
  const cursor = clients.find((c) => c.client_id === 'cursor');
  if (!cursor || cursor.usual_path !== home.cursorFile) throw new Error(`the daemon does not list the Cursor file: ${JSON.stringify(clients)}`);

  await step('the first page of an empty HOME says what to do next', async () => {
    for (const size of SIZES) {
      problems.length = 0;
      await page.setViewportSize(size);
      await page.goto(`${base}/ui/`);
      const next = page.getByRole('region', { name: 'Next: connect an AI client' });
      await next.waitFor({ timeout: 10000 });
      check((await page.getByText('Nothing needs your attention').count()) === 0, 'it does not say that nothing needs attention');
      const listed = page.getByRole('list', { name: 'Supported clients' });
      const shown = await listed.locator('li').allTextContents();
      check(shown.length === clients.filter((c) => c.usual_path).length, `every supported client is listed: ${shown.length}`);
      check(shown.some((t) => t.includes('Cursor') && t.includes(home.cursorFile)), `Cursor and where its file would be: ${shown.join(' | ')}`);
      check((await page.getByRole('link', { name: 'Next: connect an AI client' }).count()) === 1, 'Needs attention points at the next step');
      await sleep(200);
      await shoot('first-page', size);
      check(problems.length === 0, `the first page loads cleanly: ${problems.join('; ')}`);
    }
    await page.setViewportSize(SIZES[0]);
    await page.getByRole('link', { name: 'Add a client by its configuration file' }).click();
    await page.waitForURL(/\/ui\/clients#add-client-h$/);
    await page.getByRole('heading', { name: 'Add a client by its configuration file' }).waitFor({ timeout: 5000 });
  });

  await step('vault alerts name their secret, their reason and what clears them', async () => {
    for (const name of ['loose_a', 'loose_b']) check((await daemon.api('POST', '/api/secrets', { name, value: 'v-123' })).status < 300, `secret ${name} saved`);
    await page.goto(`${base}/ui/vaults`);
    const alerts = page.getByRole('list', { name: 'Vault alerts' });
    await alerts.waitFor({ timeout: 5000 });
    check((await page.getByTestId('alert-count').textContent()).startsWith('2 alerts'), 'two alerts, in the plural');
    // Bound to a server by the action the alert offers, a secret is in use: its alert goes.
    const reg = await daemon.api('POST', '/api/servers', { name: 'bound-server', transport: 'stdio', command: '/bin/true', args: [] });
    check(reg.status === 201, `server registered: ${reg.text}`);
    await alerts.getByRole('link', { name: 'Bind loose_a to a server' }).click();
    await page.waitForURL(/\/ui\/mcp$/);
    await page.getByRole('button', { name: 'Details of bound-server', exact: true }).click();
    await page.getByRole('textbox', { name: 'Variable for bound-server' }).fill('A');
    await page.getByRole('combobox', { name: 'Secret for bound-server' }).selectOption('loose_a');
    await page.getByRole('button', { name: 'Bind secret to bound-server' }).click();
    await page.getByText('$CORVD_SECRET:loose_a').waitFor({ timeout: 5000 });
    await page.goto(`${base}/ui/vaults`);
    await alerts.waitFor({ timeout: 5000 });
    const count = (await page.getByTestId('alert-count').textContent()).trim();
    check(count.startsWith('1 alert:'), `one alert, in the singular: ${count}`);
    const items = await alerts.locator('li').allTextContents();
    check(items.length === 1 && items[0].includes('loose_b') && items[0].includes('no server uses it'), `the alert names loose_b and why: ${items.join(' | ')}`);
    check(await alerts.getByRole('link', { name: 'Bind loose_b to a server' }).count(), 'it offers to bind it to a server');
    check(await alerts.getByRole('button', { name: 'Remove loose_b' }).count(), 'it offers to remove it');
    check((await page.getByText('alert(s)').count()) === 0 && (await page.getByText('1 secrets').count()) === 0, 'no "(s)" and no "1 secrets"');
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await sleep(200);
      await shoot('vault-alert', size);
    }
    await page.setViewportSize(SIZES[0]);
    await alerts.getByRole('button', { name: 'Remove loose_b' }).click();
    await page.getByRole('dialog', { name: 'Delete secret' }).getByRole('button', { name: 'Delete secret loose_b' }).click();
    await page.getByText('No alerts.').waitFor({ timeout: 5000 });
    const health = (await daemon.api('GET', '/api/vault/health')).json;
    check(health.alert_count === 0 && health.alerts.length === 0, `the daemon counts no alert: ${JSON.stringify(health)}`);
  });

  // A client file now exists; the install leaves it exactly as it is when nothing is ticked.
  // Its one server runs another program, so the catalogue's Everything is not installed yet.
  const original = JSON.stringify({ mcpServers: { mine: { command: '/bin/true', args: ['--quiet'] } }, keep: [1, 2] }, null, 3);
  writeFile(home.cursorFile, original);

  await step('the first page stops asking once a client file exists', async () => {
    // Started again, the daemon reads the new file.
    await daemon.stop();
    daemon = new Daemon(home, daemonEnv);
    await daemon.listening();
    base = daemon.origin;
    await page.goto(`${base}/ui/`);
    await page.getByTestId('daemon-status').waitFor({ timeout: 10000 });
    const gone = await eventually(async () => (await page.getByRole('region', { name: 'Next: connect an AI client' }).count()) === 0, 5000);
    check(gone, 'the next-step panel is gone');
    // The file's server is discovered, for the checks of its controls below.
    const found = await eventually(async () => ((await daemon.api('GET', '/api/servers')).json || []).some((s) => s.name === 'mine'), 30000, 200);
    check(found, 'the new client file is discovered');
  });

  await step('an install with no client ticked says so and writes no client file', async () => {
    await page.goto(`${base}/ui/mcp`);
    await page.getByLabel('Search the catalogue').fill('everything');
    await page.getByRole('button', { name: 'Search', exact: true }).click();
    // The reference server's own entry, among others of that name.
    const entry = page.getByTestId('catalogue-entry').filter({ hasText: 'npx -y @modelcontextprotocol/server-everything' }).first();
    // The command it shows, at the version it shows, is the one the install records.
    const shownCommand = (await entry.getByTestId('install-command').textContent()).trim();
    const shownVersion = (await entry.locator('.note.mono').first().textContent()).trim();
    check(shownCommand === `npx -y @modelcontextprotocol/server-everything@${shownVersion}`, `the entry shows its command at its version: ${shownCommand} (${shownVersion})`);
    await entry.getByRole('button', { name: 'Install Everything', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Install from the catalogue' });
    await dialog.waitFor({ timeout: 5000 });
    const box = dialog.getByRole('checkbox');
    await box.first().waitFor({ timeout: 5000 });
    check((await dialog.locator('input[type=checkbox]:checked').count()) === 0, 'nothing is ticked');
    check(await dialog.getByText(home.cursorFile).count(), 'the Cursor file is offered');
    const says = dialog.getByTestId('install-writes');
    check((await says.textContent()).includes('Install writes into no client file'), `it says nothing is written: ${await says.textContent()}`);
    check((await dialog.getByRole('heading', { name: 'Credentials' }).count()) === 0, 'no credentials block for an entry that names no variable');
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await sleep(200);
      await shoot('install-nothing-ticked', size);
    }
    await page.setViewportSize(SIZES[0]);
    // Ticking a client names its file before Install; unticking it takes that back.
    await box.first().check();
    check((await says.textContent()).includes(home.cursorFile), 'ticked, the file to be written is named');
    await box.first().uncheck();
    const installed = page.waitForResponse((r) => r.url().endsWith('/api/registry/install'));
    await dialog.getByRole('button', { name: 'Install', exact: true }).click();
    const reply = await (await installed).json();
    check(reply.results === null, `the reply lists no client file: ${JSON.stringify(reply)}`);
    await page.getByRole('status').getByText('Installed Everything: registered with the gateway only.').waitFor({ timeout: 10000 });
    check(readFileSync(home.cursorFile, 'utf8') === original, 'the client file is byte-identical');
    const row = ((await daemon.api('GET', '/api/servers')).json || []).find((s) => s.id === reply.server_id);
    check(row && row.route_status === 'shim', `the server is served by the gateway: ${JSON.stringify(row)}`);
    check([row?.command, ...(row?.args || [])].join(' ') === shownCommand, `the install runs what it showed: ${row?.command} ${JSON.stringify(row?.args)}`);
    check(row?.installed_version === shownVersion, `the installed version is the one shown: ${row?.installed_version}`);
    // No client file holds it: there is nothing to restore, and its card says why.
    const card = page.locator('li.server', { has: page.locator('.server-name', { hasText: /^Everything$/ }) });
    await card.getByTestId('gateway-only').waitFor({ timeout: 10000 });
    check((await card.getByRole('button', { name: 'Restore Everything' }).count()) === 0, 'no Restore for a server no client file holds');
    const words = await card.locator('.note').filter({ has: page.locator('.arg') }).locator('span.mono.text').allTextContents();
    check(words.join(' ') === shownCommand, `its card shows the same command: ${words.join(' ')}`);
    check(await daemon.waitFor(`gateway: mounted /mcp/${reply.server_id}`, 60000), 'the gateway serves it');
    check(readFileSync(home.cursorFile, 'utf8') === original, 'still byte-identical once the gateway serves it');
    // Searched again, the entry shows as installed instead of offering a second install.
    await page.getByRole('button', { name: 'Search', exact: true }).click();
    await entry.getByText('installed', { exact: true }).waitFor({ timeout: 5000 });
    check((await entry.getByRole('button').count()) === 0, 'no "Install Everything" beside the installed entry');
  });

  await step('an entry that names variables asks for them', async () => {
    const entries = (await daemon.api('GET', '/api/registry/servers')).json || [];
    const withVars = entries.find((e) => {
      try {
        return (JSON.parse(text(e.packages_json) || '[]')[0]?.environmentVariables || []).length > 0;
      } catch {
        return false;
      }
    });
    if (!withVars) return console.log('no catalogue entry names variables; nothing to check');
    const variable = JSON.parse(text(withVars.packages_json))[0].environmentVariables[0].name;
    await page.getByLabel('Search the catalogue').fill(withVars.name);
    await page.getByRole('button', { name: 'Search', exact: true }).click();
    await page.getByRole('button', { name: `Install ${withVars.name}`, exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Install from the catalogue' });
    await dialog.getByRole('heading', { name: 'Credentials' }).waitFor({ timeout: 5000 });
    const vars = await dialog.getByLabel('Variable').evaluateAll((els) => els.map((e) => /** @type {any} */ (e).value));
    check(vars.includes(variable), `the variable ${variable} is asked for: ${vars.join(', ')}`);
    await page.keyboard.press('Escape');
  });

  await step('per-server controls and labels say what they are', async () => {
    await page.goto(`${base}/ui/mcp`);
    await page.getByRole('button', { name: 'Details of mine', exact: true }).waitFor({ timeout: 10000 });
    for (const name of ['Probe Everything', 'Details of Everything', 'Remove Everything', 'Probe mine', 'Details of mine'])
      check(await page.getByRole('button', { name, exact: true }).count() === 1, `a control named "${name}"`);
    check(await page.getByRole('combobox', { name: 'Access mode of mine', exact: true }).count() === 1, 'the access chooser names its server');
    const rulesets = (await daemon.api('GET', '/api/rulesets')).json;
    const def = rulesets.find((r) => r.is_default) || rulesets[0];
    const mine = ((await daemon.api('GET', '/api/servers')).json || []).find((s) => s.name === 'mine');
    await daemon.api('PUT', `/api/rulesets/${def.id}/servers/${mine.id}/tools/echo/mode`, { mode: 'disabled' });
    await page.goto(`${base}/ui/rulesets`);
    const line = page.locator('.override', { hasText: 'echo' }).first();
    await line.waitFor({ timeout: 5000 });
    // The line is drawn before the server's name has arrived; read it once it is complete.
    const oneLine = async () => (await line.innerText()).replace(/\s+/g, ' ').trim();
    const read = await eventually(async () => (await oneLine()) === 'mine · echo is disabled' && 'mine · echo is disabled', 10000) || (await oneLine());
    check(read === 'mine · echo is disabled', `the override reads as one line: "${read}"`);
    await page.goto(`${base}/ui/activity`);
    await page.locator('[data-figure="calls"]').waitFor({ timeout: 5000 });
    check((await page.getByText('Calls answered (24 hours)').count()) === 1, 'the answered calls say which period they count');
    check((await page.getByText('per minute').count()) === 0, 'no figure claims a rate it does not show');
    check((await page.getByText('Tool definitions pinned').count()) === 1 && (await page.getByText('Tools reviewed').count()) === 0, 'pinned definitions are not called reviewed');
  });
} catch (err) {
  failures.push(String(err?.stack || err));
  console.log(`FAIL: ${err?.stack || err}`);
} finally {
  await browser?.close().catch(() => {});
  await daemon.stop();
  if (failures.length) console.log(`--- daemon log ---\n${daemon.stderr.slice(-6000)}`);
  home.remove();
}

console.log(failures.length ? `${failures.length} check(s) failed` : 'all newcomer checks passed');
process.exit(failures.length ? 1 : 0);
