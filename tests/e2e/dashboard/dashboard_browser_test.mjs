// The web dashboard in Debian's chromium against the real daemon: every page at two window sizes
// without script errors or failed API calls (screenshots kept under the build tree), and the flows
// a person runs from it, checked against what the daemon and the AI client then do.
//   CORVD_SOURCE_DIR=... CORVD_BINARY_DIR=... node dashboard_browser_test.mjs
import { mkdirSync, readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { BINARY_DIR, Daemon, EVERYTHING, Home, chromiumPath, echoCall, eventually, gzippedSize, sleep, writeFile } from './harness.mjs';

const SKIP = 77;
const BUDGET = 600 * 1024;
const PAGES = ['/ui/', '/ui/mcp', '/ui/clients', '/ui/approvals', '/ui/activity', '/ui/rulesets', '/ui/projects', '/ui/vaults', '/ui/settings', '/ui/account', '/ui/administrator'];
const SIZES = [
  { width: 1280, height: 800 },
  { width: 800, height: 600 }
];
const XSS_NAME = '<img src=x onerror="window.__xss=1">';
const SECRET_VALUE = 'dash-secret-value-7Qx93LmZ';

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
function check(cond, what) {
  if (!cond) {
    failures.push(what);
    console.log(`FAIL: ${what}`);
  }
  return cond;
}
async function step(name, fn) {
  const t0 = Date.now();
  try {
    await fn();
    console.log(`step ${name}: done in ${Date.now() - t0} ms`);
  } catch (err) {
    failures.push(`${name}: ${err?.stack || err}`);
    console.log(`FAIL: ${name}: ${err?.stack || err}`);
  }
}

// The budget needs no browser: the build folder that corvd embeds.
const bundleDir = join(BINARY_DIR, 'ui/build');
const bundle = gzippedSize(bundleDir);
console.log(`dashboard bundle: ${bundle.total} bytes gzipped (${(bundle.total / 1024).toFixed(1)} KB) in ${bundle.files.length} files; budget ${BUDGET / 1024} KB`);
check(bundle.total > 0 && bundle.total < BUDGET, `bundle ${bundle.total} bytes gzipped is within ${BUDGET}`);

const home = new Home();
writeFile(
  home.cursorFile,
  JSON.stringify({
    mcpServers: {
      everything: { command: 'node', args: [EVERYTHING, 'stdio'] },
      [XSS_NAME]: { command: '/nonexistent/xss-server' }
    }
  })
);
const daemon = new Daemon(home);
const shots = join(BINARY_DIR, 'tests/e2e/dashboard-screenshots');
mkdirSync(shots, { recursive: true });
let browser;

try {
  await daemon.listening();
  const servers = await eventually(async () => {
    const r = await daemon.api('GET', '/api/servers');
    const list = Array.isArray(r.json) ? r.json : [];
    return list.some((s) => s.name === 'everything') && list.some((s) => s.name === XSS_NAME) ? list : null;
  }, 60000);
  if (!servers) throw new Error(`the client file's servers were not discovered:\n${daemon.stderr}`);
  const everything = servers.find((s) => s.name === 'everything');
  if (!(await daemon.waitFor(`gateway: mounted /mcp/${everything.id} `, 60000))) throw new Error(`not mounted:\n${daemon.stderr}`);
  const rulesets = (await daemon.api('GET', '/api/rulesets')).json;
  const defaultRuleset = rulesets.find((r) => r.is_default) || rulesets[0];

  browser = await playwright.chromium.launch({
    executablePath: chromiumPath(),
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage']
  });
  const context = await browser.newContext({ viewport: SIZES[0] });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(`script error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console error: ${msg.text()}`);
  });
  page.on('response', (res) => {
    const url = new URL(res.url());
    if (url.pathname.startsWith('/api/') && res.status() >= 400) problems.push(`API ${res.request().method()} ${url.pathname}${url.search} answered ${res.status()}`);
  });
  page.on('requestfailed', (req) => {
    const url = new URL(req.url());
    // A fetch cut short by leaving the page is no failure of the API.
    const why = req.failure()?.errorText || '';
    if (url.pathname.startsWith('/api/') && !url.pathname.startsWith('/api/ws/') && !why.includes('ERR_ABORTED'))
      problems.push(`API ${url.pathname} failed: ${why}`);
  });
  const base = daemon.origin;

  await step('time to first data', async () => {
    const t0 = Date.now();
    await page.goto(`${base}/ui/`);
    await page.getByTestId('daemon-status').waitFor({ timeout: 10000 });
    console.log(`time from navigation to the overview's first data: ${Date.now() - t0} ms`);
  });

  /** Loads every page at each size: no script error, failed API call, sideways scroll or new window. */
  async function sweep(sizes, suffix) {
    for (const size of sizes) {
      await page.setViewportSize(size);
      for (const path of PAGES) {
        problems.length = 0;
        await page.goto(`${base}${path}`, { waitUntil: 'networkidle' });
        await page.locator('h1').first().waitFor();
        await sleep(300);
        const name = path === '/ui/' ? 'index' : path.slice(4);
        await page.screenshot({ path: join(shots, `${name}-${size.width}x${size.height}${suffix}.png`), fullPage: true });
        const wide = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        check(wide <= 0, `${path} at ${size.width}x${size.height}${suffix} scrolls sideways by ${wide}px`);
        const blank = await page.evaluate(() => document.querySelectorAll('a[target="_blank"]').length);
        check(blank === 0, `${path} has no target=_blank links`);
        check(problems.length === 0, `${path} at ${size.width}x${size.height}${suffix} loads cleanly: ${problems.join('; ')}`);
      }
    }
    await page.setViewportSize(SIZES[0]);
  }

  await step('every page at both sizes', () => sweep(SIZES, ''));

  await step('a server named as markup runs no script', async () => {
    await page.goto(`${base}/ui/mcp`);
    await page.getByText(XSS_NAME, { exact: true }).first().waitFor({ timeout: 5000 });
    check((await page.evaluate(() => window.__xss)) === undefined, 'the server name ran no script');
    check((await page.locator('main img').count()) === 0, 'the server name made no image element');
  });

  await step('Escape closes a dialog and the theme choice lasts', async () => {
    await page.goto(`${base}/ui/mcp`);
    await page.getByRole('button', { name: 'Protect all...' }).click();
    const dialog = page.getByRole('dialog', { name: 'Protect all servers' });
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden', timeout: 2000 });
    await page.getByRole('button', { name: 'Light theme' }).click();
    check((await page.evaluate(() => localStorage.getItem('corvd-theme'))) === 'light', 'the theme is stored under corvd-theme');
    await page.reload();
    check((await page.evaluate(() => document.documentElement.dataset.theme)) === 'light', 'the stored theme applies after a reload');
    await page.getByRole('button', { name: 'Dark theme' }).click();
  });

  await step('the pages work inside the desktop shell too', async () => {
    const shell = await browser.newContext({ viewport: SIZES[1] });
    await shell.addInitScript(() => {
      window.corvendal = {
        core: { invoke: async () => null },
        event: {
          listen: async (_name, handler) => {
            window.__emitUpdate = handler;
            return () => {};
          }
        }
      };
    });
    const p = await shell.newPage();
    const errors = [];
    p.on('pageerror', (err) => errors.push(err.message));
    await p.goto(`${base}/ui/`);
    await p.getByTestId('daemon-status').waitFor({ timeout: 10000 });
    await p.waitForFunction(() => typeof window.__emitUpdate === 'function');
    await p.evaluate(() => window.__emitUpdate({ payload: { version: '9.9.9' } }));
    await p.getByText('Corvendal 9.9.9 is available').waitFor({ timeout: 2000 });
    check(errors.length === 0, `no script errors in the shell: ${errors.join('; ')}`);
    await shell.close();
  });

  await step('the feed reconnects after a pause and then refetches', async () => {
    const p = await context.newPage();
    const sockets = [];
    await p.routeWebSocket(/\/api\/ws\/activity$/, (ws) => {
      ws.connectToServer();
      sockets.push({ ws, at: Date.now() });
    });
    await p.goto(`${base}/ui/`);
    await p.getByText('Live feed: connected').waitFor({ timeout: 5000 });
    await p.waitForLoadState('networkidle');
    const closedAt = Date.now();
    const refetched = p.waitForRequest((r) => r.url().includes('/api/activity?') && Date.now() > closedAt, { timeout: 10000 });
    await sockets[0].ws.close();
    await p.getByText('Live feed: reconnecting...').waitFor({ timeout: 2000 });
    await eventually(() => sockets.length >= 2, 10000);
    check(sockets.length >= 2, 'the page opened the feed again');
    if (sockets.length >= 2) check(sockets[1].at - closedAt >= 500, `it waited before reconnecting (${sockets[1].at - closedAt} ms)`);
    await refetched;
    await p.getByText('Live feed: connected').waitFor({ timeout: 5000 });
    await p.close();
  });

  await step('log-only switch', async () => {
    await page.goto(`${base}/ui/settings`);
    const sw = page.getByRole('switch', { name: 'Log-only mode' });
    await sw.waitFor();
    const before = (await daemon.api('GET', '/api/settings/log-only-mode')).json.enabled;
    await sw.click();
    const after = await eventually(async () => (await daemon.api('GET', '/api/settings/log-only-mode')).json.enabled !== before, 3000);
    check(after, 'the switch changed GET /api/settings/log-only-mode');
    check((await sw.getAttribute('aria-checked')) === String(!before), 'the switch shows the new state');
    await sw.click();
    await eventually(async () => (await daemon.api('GET', '/api/settings/log-only-mode')).json.enabled === before, 3000);
  });

  /** Sets the echo tool's mode in the default ruleset from the server's details on /ui/mcp. */
  async function setEchoMode(mode) {
    await page.goto(`${base}/ui/mcp`);
    const item = page.locator('li.server', { has: page.locator('.server-name', { hasText: /^everything$/ }) });
    await item.getByRole('button', { name: 'Details' }).click();
    const select = item.getByRole('combobox', { name: 'Mode of echo on everything' });
    await select.waitFor({ timeout: 10000 });
    await select.selectOption(mode);
    await item.getByText(`Saved: echo: ${mode || 'ruleset default'}`).waitFor({ timeout: 5000 });
  }

  await step('a tool mode set in the UI refuses the next call', async () => {
    await setEchoMode('disabled');
    const r = await echoCall(home, everything.id).result;
    check(JSON.stringify(r).includes('disabled'), `the call after "disabled" was refused: ${JSON.stringify(r)}`);
  });

  await step('a parked call is approved with the keyboard and the client gets its result', async () => {
    await setEchoMode('approval');
    await page.goto(`${base}/ui/approvals`);
    await page.getByTestId('no-pending').waitFor();
    const call = echoCall(home, everything.id, 'approved by keyboard');
    const parked = await eventually(async () => {
      const r = await daemon.api('GET', '/api/approvals/pending');
      return Array.isArray(r.json) && r.json.length ? r.json[0] : null;
    }, 30000, 20);
    if (!parked) throw new Error('the call was not parked');
    const t0 = Date.now();
    const item = page.locator(`li[data-ref="${parked.ref}"]`);
    await item.waitFor({ timeout: 1000 });
    console.log(`parked call shown ${Date.now() - t0} ms after the daemon listed it`);
    check(await item.getByText(`Ref: ${parked.ref}`).count(), 'the item shows its reference');
    const approve = item.getByRole('button', { name: 'Approve' });
    let reached = false;
    for (let i = 0; i < 80 && !reached; i++) {
      await page.keyboard.press('Tab');
      reached = await approve.evaluate((el) => el === document.activeElement);
    }
    check(reached, 'Tab reaches the Approve button');
    await page.keyboard.press('Enter');
    const r = await Promise.race([call.result, sleep(15000).then(() => ({ timeout: true }))]);
    check(typeof r.text === 'string' && r.text.endsWith('Echo: approved by keyboard') && r.text.includes('Approved by user'), `the SDK client got its result: ${JSON.stringify(r)}`);
    await page.getByTestId('no-pending').waitFor({ timeout: 3000 });
  });

  await step('a new call appears in the live feed without reload', async () => {
    await setEchoMode('');
    await page.goto(`${base}/ui/`);
    await page.getByText('Live feed: connected').waitFor({ timeout: 5000 });
    const feed = page.getByRole('list', { name: 'Live activity' });
    const before = await feed.locator('li').count();
    const r = await echoCall(home, everything.id, 'live').result;
    check(r.text === 'Echo: live', `the live call passed: ${JSON.stringify(r)}`);
    await eventually(async () => (await feed.locator('li').count()) > before, 5000);
    check((await feed.locator('li').count()) > before, 'the feed grew without reload');
    check(await feed.locator('li').first().getByText('everything · echo').count(), 'the newest entry is the call');
  });

  await step('protecting a discovered server rewrites its client file', async () => {
    await page.goto(`${base}/ui/mcp`);
    const item = page.locator('li.server', { has: page.locator('.server-name', { hasText: /^everything$/ }) });
    await item.getByRole('button', { name: 'Protect' }).click();
    await page.getByRole('status').getByText('Protected everything').waitFor({ timeout: 15000 });
    const entry = JSON.parse(readFileSync(home.cursorFile, 'utf8')).mcpServers.everything;
    check(entry.command === home.shim, `the entry starts the shim: ${JSON.stringify(entry)}`);
    check(entry.env?.CORVD_SERVER_ID === everything.id, 'the entry names the server to the shim');
  });

  await step('a secret created in the UI is listed and its value is nowhere in the page', async () => {
    await page.goto(`${base}/ui/vaults`);
    await page.getByLabel('Secret name').fill('dash_token');
    await page.getByLabel('Secret value').fill(SECRET_VALUE);
    check((await page.getByLabel('Secret value').getAttribute('type')) === 'password', 'the value is typed into a password field');
    await page.getByRole('button', { name: 'Save secret' }).click();
    await page.locator('.secret-name', { hasText: 'dash_token' }).waitFor({ timeout: 5000 });
    const inPage = await page.evaluate((v) => {
      if (document.documentElement.outerHTML.includes(v)) return true;
      return [...document.querySelectorAll('input, textarea')].some((el) => /** @type {any} */ (el).value.includes(v));
    }, SECRET_VALUE);
    check(!inPage, 'the secret value is nowhere in the page');
    const listed = (await daemon.api('GET', '/api/secrets')).json;
    check(listed.some((s) => s.name === 'dash_token'), 'the daemon lists the secret');
  });

  // Again with the data the flows left: activity, a decision, a secret, a protected server.
  await step('every page in the small window with data', () => sweep([SIZES[1]], '-with-data'));
} catch (err) {
  failures.push(String(err?.stack || err));
  console.log(`FAIL: ${err?.stack || err}`);
} finally {
  await browser?.close().catch(() => {});
  await daemon.stop();
  if (failures.length) console.log(`--- daemon log ---\n${daemon.stderr.slice(-6000)}`);
  home.remove();
}

console.log(failures.length ? `${failures.length} check(s) failed` : 'all dashboard checks passed');
process.exit(failures.length ? 1 : 0);
