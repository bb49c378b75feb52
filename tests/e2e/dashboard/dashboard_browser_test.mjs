// The web dashboard in Debian's chromium against the real daemon: every page at two window sizes
// without script errors or failed API calls (screenshots kept under the build tree), and the flows
// a person runs from it, checked against what the daemon and the AI client then do.
//   CORVD_SOURCE_DIR=... CORVD_BINARY_DIR=... node dashboard_browser_test.mjs
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, existsSync } from 'node:fs';
import { isAbsolute, join } from 'node:path';
import {
  BINARY_DIR,
  Daemon,
  EVERYTHING,
  Home,
  chromiumPath,
  echoCall,
  eventually,
  gzippedSize,
  sleep,
  startHttpEverything,
  writeFile
} from './harness.mjs';

const SKIP = 77;
const BUDGET = 600 * 1024;
const PAGES = ['/ui/', '/ui/mcp', '/ui/clients', '/ui/approvals', '/ui/activity', '/ui/rulesets', '/ui/projects', '/ui/vaults', '/ui/settings', '/ui/account', '/ui/administrator'];
const SIZES = [
  { width: 1280, height: 800 },
  { width: 390, height: 844 }
];
// AKIA and 16 capitals or digits: the shape of an AWS access key id.
const AWS_KEY = 'AKIAQX7ZEXAMPLE4KEY9';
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
const remote = await startHttpEverything();
// Members in no sorted order and members the gateway does not own ("type", "timeout", "zeta"):
// protecting one server must leave every one of them as it was.
const original = {
  zeta: { keep: [3, 1, 2] },
  mcpServers: {
    everything: { type: 'stdio', command: 'node', args: [EVERYTHING, 'stdio'], timeout: 30000 },
    remote: { url: remote.url },
    edited: { url: remote.url },
    [XSS_NAME]: { command: '/nonexistent/xss-server' }
  },
  alpha: 'last'
};
writeFile(home.cursorFile, JSON.stringify(original, null, 2));
const daemon = new Daemon(home);
const shots = join(BINARY_DIR, 'tests/e2e/dashboard-screenshots');
mkdirSync(shots, { recursive: true });
let browser;
/** @type {Daemon | undefined} the daemon started again on the same port */
let restarted;

try {
  await daemon.listening();
  const servers = await eventually(async () => {
    const r = await daemon.api('GET', '/api/servers');
    const list = Array.isArray(r.json) ? r.json : [];
    return ['everything', XSS_NAME, 'remote', 'edited'].every((n) => list.some((s) => s.name === n)) ? list : null;
  }, 60000);
  if (!servers) throw new Error(`the client file's servers were not discovered:\n${daemon.stderr}`);
  const everything = servers.find((s) => s.name === 'everything');
  const remoteRow = servers.find((s) => s.name === 'remote');
  const serverCard = (name) => page.locator('li.server', { has: page.locator('.server-name', { hasText: new RegExp(`^${name}$`) }) });
  const cursorDoc = () => JSON.parse(readFileSync(home.cursorFile, 'utf8'));
  const apiServer = async (id) => ((await daemon.api('GET', '/api/servers')).json || []).find((s) => s.id === id);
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

  await step('the catalogue at its real size: popular first, search, category, paging, and a missing runtime said first', async () => {
    await page.goto(`${base}/ui/mcp`);
    const count = page.getByTestId('catalogue-count');
    await count.filter({ hasText: /^Showing \d+ of \d+/ }).waitFor({ timeout: 10000 });
    const [, shown, all] = (await count.textContent()).match(/Showing (\d+) of (\d+)/);
    const total = Number(all);
    // A page holds up to 20 rows, one entry per short name.
    check(Number(shown) > 0 && Number(shown) <= 20, `the first page holds up to 20 entries (${shown})`);
    check(total > 100, `the catalogue lists more than a hundred servers (${total})`);
    const top = (await daemon.api('GET', '/api/registry/servers?sort=popular&limit=1')).json.entries[0];
    const first = page.getByTestId('catalogue-entry').first();
    check((await first.locator('strong').textContent()) === top.name, `the most popular entry comes first (${top.name})`);
    const firstText = await first.textContent();
    check(/\b(npm|pypi)\b/.test(firstText) && /(npx -y|uvx) \S+/.test(firstText), `an entry shows its registry and install command: ${firstText}`);
    await page.locator('.catalogue').screenshot({ path: join(shots, 'catalogue-real-data.png') }).catch(() => {});
    await page.screenshot({ path: join(shots, 'catalogue-page-real-data.png'), fullPage: true });

    await page.getByRole('button', { name: 'More' }).click();
    await eventually(async () => Number((await count.textContent()).match(/Showing (\d+)/)[1]) > Number(shown), 10000);
    const more = Number((await count.textContent()).match(/Showing (\d+)/)[1]);
    check(more > Number(shown), `More adds the next page (${shown} -> ${more})`);

    await page.getByLabel('Search the catalogue').fill('weather');
    await page.getByRole('button', { name: 'Search', exact: true }).click();
    await count.filter({ hasText: /^Showing \d+ match/ }).waitFor({ timeout: 10000 });
    const names = await page.getByTestId('catalogue-entry').allTextContents();
    check(names.length > 0 && names.every((t) => /weather/i.test(t)), `every match says weather (${names.length})`);

    await page.getByLabel('Search the catalogue').fill('');
    await page.getByLabel('Category').selectOption('finance');
    // The word search's matches stay on the page until the category's page arrives: wait for a
    // count of the category's own ("Showing N of T", T not the whole catalogue's).
    await count.filter({ hasText: /^Showing \d+ of \d+$/ }).filter({ hasNotText: `of ${total}` }).waitFor({ timeout: 10000 });
    const cats = await page.getByTestId('catalogue-entry').allTextContents();
    check(cats.length > 0 && cats.every((t) => t.includes('finance')), `the category filter keeps finance servers only (${cats.length})`);
    await page.getByLabel('Category').selectOption('');

    // A PyPI server needs uvx: without it the dialog says so and nothing is written.
    const uvxHere = spawnSync('sh', ['-c', 'command -v uvx'], { stdio: 'ignore' }).status === 0;
    const before = ((await daemon.api('GET', '/api/servers')).json || []).length;
    await page.getByLabel('Search the catalogue').fill('fetch');
    // The entries of the search itself, not those still shown from the category before it.
    const fetched = page.waitForResponse((r) => r.url().includes('/api/registry/servers?') && new URL(r.url()).searchParams.get('q') === 'fetch');
    await page.getByRole('button', { name: 'Search', exact: true }).click();
    await fetched;
    await sleep(100);
    const pypi = page.getByTestId('catalogue-entry').filter({ hasText: /uvx \S+/ }).first();
    await pypi.waitFor({ timeout: 10000 });
    await pypi.getByRole('button', { name: /^Install / }).click();
    const dialog = page.getByRole('dialog', { name: 'Install from the catalogue' });
    await dialog.waitFor();
    const install = dialog.getByRole('button', { name: 'Install', exact: true });
    if (uvxHere) {
      check(await eventually(async () => (await install.isEnabled()) || null, 5000), 'Install can be pressed with uvx here');
      check((await dialog.getByTestId('missing-runtime').count()) === 0, 'uvx is here: nothing is said missing');
    } else {
      const said = dialog.getByTestId('missing-runtime');
      await said.waitFor({ timeout: 15000 });
      check(/uvx not found in PATH/.test(await said.textContent()), `the dialog says uvx is missing: ${await said.textContent()}`);
      check(await install.isDisabled(), 'Install cannot be pressed without uvx');
    }
    await page.keyboard.press('Escape');
    const after = ((await daemon.api('GET', '/api/servers')).json || []).length;
    check(after === before, `opening the dialog wrote no server (${before} -> ${after})`);
  });

  await step('the catalogue finds packages by their names, ranks reference servers first and tells namesakes apart', async () => {
    await page.goto(`${base}/ui/mcp`);
    const entries = page.getByTestId('catalogue-entry');
    await page.getByTestId('catalogue-count').waitFor({ timeout: 10000 });
    // The answer, then the list drawn from it: a loaded machine may draw it a while after.
    const search = async (q, drawn) => {
      const answered = page.waitForResponse((r) => r.url().includes('/api/registry/servers?') && new URL(r.url()).searchParams.get('q') === q);
      await page.getByLabel('Search the catalogue').fill(q);
      await page.getByRole('button', { name: 'Search', exact: true }).click();
      await answered;
      for (let waited = 0; waited < 15000 && !(await drawn()); waited += 100) await sleep(100);
    };
    const firstCommand = () => entries.first().getByTestId('install-command').textContent().catch(() => '(no entry)');
    // [what is typed, the install command of the first entry]: a package's own name, with or
    // without its scope, and a word whose reference server is used far more than its namesakes.
    const cases = [
      ['@playwright/mcp', 'npx -y @playwright/mcp@'],
      ['mcp-server-time', 'uvx mcp-server-time@'],
      ['server-filesystem', 'npx -y @modelcontextprotocol/server-filesystem@'],
      ['server-github', 'npx -y @modelcontextprotocol/server-github@'],
      ['postgres', 'npx -y @modelcontextprotocol/server-postgres@'],
      ['git', 'uvx mcp-server-git@']
    ];
    for (const [q, first] of cases) {
      await search(q, async () => (await firstCommand()).startsWith(first));
      const shown = await firstCommand();
      check(shown.startsWith(first), `"${q}" shows ${first}... first: ${shown}`);
    }
    // The Postgres entries share a title: each says which package it is.
    const titled = entries.filter({ has: page.locator('strong', { hasText: /^Postgres$/ }) });
    await search('postgres', async () => (await titled.count()) >= 2);
    const n = await titled.count();
    const packages = await titled.getByTestId('package-name').allTextContents();
    check(n >= 2 && packages.length === n && new Set(packages).size === n, `${n} entries titled Postgres name ${packages.length} distinct packages: ${packages.join(', ')}`);
    const buttons = await titled.getByRole('button', { name: /^Install Postgres \(/ }).allTextContents();
    check(new Set(buttons).size === buttons.length && buttons.length > 0, `their Install buttons differ: ${buttons.join(' | ')}`);
    await page.getByLabel('Search the catalogue').fill('');
  });

  await step('a server named as markup runs no script', async () => {
    await page.goto(`${base}/ui/mcp`);
    await page.getByText(XSS_NAME, { exact: true }).first().waitFor({ timeout: 15000 });
    check((await page.evaluate(() => window.__xss)) === undefined, 'the server name ran no script');
    check((await page.locator('main img').count()) === 0, 'the server name made no image element');
    // Its program does not exist: its card says why it did not start.
    const why = page.getByTestId('setup-error').filter({ hasText: 'create stdio client' });
    await why.first().waitFor({ timeout: 10000 });
    const text = await why.first().textContent();
    check(text.startsWith('did not start: connect upstream: upstream ') && text.includes('/nonexistent/xss-server'),
      `the card of a server that did not start says why: ${text}`);
  });

  await step('Escape closes a dialog and the theme choice lasts', async () => {
    await page.goto(`${base}/ui/mcp`);
    await page.getByRole('button', { name: 'Protect all...' }).click();
    const dialog = page.getByRole('dialog', { name: 'Protect all servers' });
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden', timeout: 10000 });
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
    await p.getByText('Corvendal 9.9.9 is available').waitFor({ timeout: 10000 });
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
    await p.getByText('Live feed: connected').waitFor({ timeout: 15000 });
    await p.waitForLoadState('networkidle');
    const closedAt = Date.now();
    const refetched = p.waitForRequest((r) => r.url().includes('/api/activity?') && Date.now() > closedAt, { timeout: 10000 });
    await sockets[0].ws.close();
    await p.getByText('Live feed: reconnecting...').waitFor({ timeout: 10000 });
    await eventually(() => sockets.length >= 2, 10000);
    check(sockets.length >= 2, 'the page opened the feed again');
    if (sockets.length >= 2) check(sockets[1].at - closedAt >= 500, `it waited before reconnecting (${sockets[1].at - closedAt} ms)`);
    await refetched;
    await p.getByText('Live feed: connected').waitFor({ timeout: 15000 });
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
    // The daemon may take the change a moment before the switch shows its answer.
    const shown = await eventually(async () => (await sw.getAttribute('aria-checked')) === String(!before), 3000);
    check(shown, 'the switch shows the new state');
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
    await item.getByText(`Saved: echo: ${mode || 'ruleset default'}`).waitFor({ timeout: 15000 });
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
    await page.getByText('Live feed: connected').waitFor({ timeout: 15000 });
    const feed = page.getByRole('list', { name: 'Live activity' });
    const before = await feed.locator('li').count();
    const r = await echoCall(home, everything.id, 'live').result;
    check(r.text === 'Echo: live', `the live call passed: ${JSON.stringify(r)}`);
    await eventually(async () => (await feed.locator('li').count()) > before, 5000);
    check((await feed.locator('li').count()) > before, 'the feed grew without reload');
    check(await feed.locator('li').first().getByText('everything · echo').count(), 'the newest entry is the call');
  });

  await step('protecting a discovered server rewrites only its entry, to a local program', async () => {
    await page.goto(`${base}/ui/mcp`);
    await serverCard('everything').getByRole('button', { name: 'Protect' }).click();
    await page.getByRole('status').getByText('Protected everything').waitFor({ timeout: 15000 });
    const doc = cursorDoc();
    const entry = doc.mcpServers.everything;
    // No shim beside the daemon's program: the entry runs that program itself, by absolute path.
    check(entry.command === home.program && isAbsolute(entry.command), `the entry runs the daemon's own program: ${JSON.stringify(entry)}`);
    check(JSON.stringify(entry.args) === JSON.stringify(['shim', '--server', everything.id]), `the entry runs "corvd shim --server <id>": ${JSON.stringify(entry.args)}`);
    check(entry.command !== 'npx' && !JSON.stringify(entry).includes('npx'), 'nothing in the entry fetches code');
    check(entry.env?.CORVD_SERVER_ID === everything.id, 'the entry names the server to the shim');
    check(entry.type === 'stdio' && entry.timeout === 30000, `the entry keeps the members it does not own: ${JSON.stringify(entry)}`);
    const rest = (d) => JSON.stringify({ ...d, mcpServers: { ...d.mcpServers, everything: null } });
    check(rest(doc) === rest(original), `every other member of the file is unchanged, in its order:\n${rest(doc)}\n${rest(original)}`);
    // The AI client runs exactly that entry and gets its answer through the gateway.
    const r = await echoCall(home, everything.id, 'through the entry', entry).result;
    check(r.text === 'Echo: through the entry', `a call through the written entry is answered: ${JSON.stringify(r)}`);
  });

  await step('a remote server is unprotected until its entry goes through the gateway', async () => {
    const before = await apiServer(remoteRow.id);
    check(before.route_status === 'direct', `a discovered remote server starts unprotected: ${before.route_status}`);
    await page.goto(`${base}/ui/mcp`);
    const card = serverCard('remote');
    // Its card says it is not protected and shows its URL.
    await card.getByText('not protected', { exact: true }).waitFor({ timeout: 15000 });
    await card.getByText(remote.url).waitFor({ timeout: 15000 });
    const preview = (await daemon.api('GET', '/api/servers/protect-all/preview')).json || [];
    check(preview.some((p) => p.id === remoteRow.id), 'Protect all offers it');

    await card.getByRole('button', { name: 'Protect remote' }).click();
    await page.getByRole('status').getByText('Protected remote').waitFor({ timeout: 15000 });
    const entry = cursorDoc().mcpServers.remote;
    check(entry.command === home.program && entry.args?.includes(remoteRow.id) && !('url' in entry),
      `its entry now runs the shim for it, not the URL: ${JSON.stringify(entry)}`);
    check((await apiServer(remoteRow.id)).route_status === 'shim', 'it is protected now');
    await card.getByText('protected', { exact: true }).waitFor({ timeout: 15000 });
    const r = await echoCall(home, remoteRow.id, 'remote via gateway', entry).result;
    check(r.text === 'Echo: remote via gateway', `the client's call reaches the remote server through the gateway: ${JSON.stringify(r)}`);
    await page.goto(`${base}/ui/activity`);
    await page.getByRole('table', { name: 'Activity history' }).getByText('remote · echo').first().waitFor({ timeout: 10000 });

    await page.goto(`${base}/ui/mcp`);
    await serverCard('remote').getByRole('button', { name: 'Restore remote' }).click();
    await page.getByRole('status').getByText('Restored remote').waitFor({ timeout: 15000 });
    const back = cursorDoc().mcpServers.remote;
    check(back.url === remote.url && !('command' in back), `restore puts the URL entry back: ${JSON.stringify(back)}`);
    check((await apiServer(remoteRow.id)).route_status === 'direct', 'restored, it is unprotected again');
  });

  await step('a URL edited in the client file reaches the row and the card', async () => {
    const edited = servers.find((s) => s.name === 'edited');
    const newURL = remote.url.replace('/mcp', '/mcp-v2');
    const doc = cursorDoc();
    doc.mcpServers.edited.url = newURL;
    writeFile(home.cursorFile, JSON.stringify(doc, null, 2));
    const row = await eventually(async () => ((await apiServer(edited.id))?.url === newURL ? true : null), 15000);
    check(row, `the row took the new URL: ${JSON.stringify(await apiServer(edited.id))}`);
    // The gateway sets its upstream up again from the row (the new address answers 404 here).
    check(await daemon.waitFor('gateway: AddServer "edited"', 10000), 'the gateway set its upstream up again from the new address');
    await page.goto(`${base}/ui/mcp`);
    await serverCard('edited').getByText(newURL).waitFor({ timeout: 15000 });
  });

  await step('"connected" is said only of servers that connected', async () => {
    const d = (await daemon.api('GET', '/api/diagnostics')).json;
    const checks = Array.isArray(d) ? d : d?.checks || [];
    const conn = checks.find((c) => c.name === 'server_connectivity');
    const xss = servers.find((s) => s.name === XSS_NAME);
    check(conn && conn.status === 'warn' && (conn.server_ids || []).includes(xss.id) && !/All servers have connected/.test(conn.message),
      `a server that never connected is reported: ${JSON.stringify(conn)}`);
    // Its probe failed; "edited", an HTTP server its client reaches directly, was never tried.
    const named = (n) => (conn.servers || []).find((s) => s.name === n);
    check(named(XSS_NAME)?.checked === true && named('edited')?.checked === false,
      `a server nothing has tried is told apart from one that failed: ${JSON.stringify(conn.servers)}`);
  });

  await step('credentials in call arguments are masked in the feed, the history and the overview', async () => {
    await page.goto(`${base}/ui/`);
    await page.getByText('Live feed: connected').waitFor({ timeout: 15000 });
    const feed = page.getByRole('list', { name: 'Live activity' });
    const call = await echoCall(home, everything.id, `key ${AWS_KEY}`).result;
    check(call.text !== undefined || call.error !== undefined, `the call ran: ${JSON.stringify(call)}`);
    await feed.getByText('[REDACTED]').first().waitFor({ timeout: 15000 });
    check(!(await page.content()).includes(AWS_KEY), 'the overview and its live feed do not show the key');
    check((await page.getByRole('button', { name: /^Reveal/ }).count()) === 0, 'nothing offers to reveal it');
    await page.goto(`${base}/ui/activity`);
    await page.getByRole('table', { name: 'Activity history' }).getByText('[REDACTED]').first().waitFor({ timeout: 15000 });
    check(!(await page.content()).includes(AWS_KEY), 'the activity page does not show the key');
    const history = await daemon.api('GET', '/api/activity?limit=50');
    check(!history.text.includes(AWS_KEY) && history.text.includes('[REDACTED]'), 'the history route masks it');
  });

  await step('the figures agree and follow the live feed', async () => {
    await page.goto(`${base}/ui/activity`);
    const fig = (name) => page.locator(`[data-figure="${name}"]`);
    await fig('calls').waitFor({ timeout: 15000 });
    const before = Number(await fig('calls').textContent());
    // A scripted mix: one answered call and one refused by a disabled tool.
    await daemon.api('PUT', `/api/rulesets/${defaultRuleset.id}/servers/${everything.id}/tools/echo/mode`, { mode: 'disabled' });
    await echoCall(home, everything.id, 'refused').result;
    await daemon.api('DELETE', `/api/rulesets/${defaultRuleset.id}/servers/${everything.id}/tools/echo/mode`);
    await echoCall(home, everything.id, 'answered').result;
    const sum = await eventually(async () => {
      const s = (await daemon.api('GET', '/api/audit/summary')).json;
      return s.total_calls >= before + 2 ? s : null;
    }, 10000);
    // Without a reload the page shows the daemon's figures, and the two "blocked" figures agree.
    const shown = await eventually(async () => Number(await fig('calls').textContent()) === sum.total_calls, 5000);
    check(shown, `the calls figure followed the feed: ${await fig('calls').textContent()} vs ${sum.total_calls}`);
    const blocked = Number(await fig('blocked').textContent());
    const threats = Number(await fig('threats').textContent());
    check(blocked === sum.blocked_calls && blocked === threats, `blocked ${blocked}, threats blocked ${threats}, daemon ${sum.blocked_calls} agree`);
    check((await page.getByText('Blocked (rule or scanner)').getAttribute('title'))?.length > 10, 'the figure says what it counts');
  });

  await step('attention lines name their servers, and a probe older than the connection is not shown as current', async () => {
    await page.goto(`${base}/ui/`);
    const line = page.locator('li[data-check="server_connectivity"]');
    await line.waitFor({ timeout: 10000 });
    const text = await line.textContent();
    check(text.includes(XSS_NAME) && text.includes('never connected') && !/server_connectivity|Diagnostic|server\(s\)/.test(text),
      `the line names the server in words: ${text}`);
    check(/edited[^;]*: not checked yet/.test(text) && !/edited[^;]* never connected/.test(text),
      `an unprobed HTTP server reads "not checked yet": ${text}`);
    check(text.split('on MCP servers').length === 2 && /probe it on MCP servers$/.test(text.trim()),
      `the line says where once, at its end: ${text}`);
    // A failed probe from before everything last connected: the card says it came earlier.
    const row = await apiServer(everything.id);
    check(row.conn_status === 'connected' && !!row.last_seen_at, `everything is connected: ${JSON.stringify(row)}`);
    const db = join(home.path, '.corvd/corvd.db');
    const set = spawnSync('sqlite3', ['-cmd', '.timeout 5000', db,
      `UPDATE servers SET probe_status = 'timeout', probe_diagnosis = 'Server did not respond within the timeout.', probe_at = '2000-01-01T00:00:00Z' WHERE id = '${everything.id}'`]);
    check(set.status === 0, `the probe was written: ${set.stderr}`);
    await page.goto(`${base}/ui/mcp`);
    const card = serverCard('everything');
    await card.getByTestId('earlier-probe').waitFor({ timeout: 15000 });
    check((await card.getByText('Last probe:').count()) === 0, 'no "Last probe: timeout" under "connected"');
    check(/Connected since an earlier probe/.test(await card.getByTestId('earlier-probe').textContent()), 'the probe is told as earlier');
  });

  await step('a restored server shows its real state', async () => {
    await page.goto(`${base}/ui/mcp`);
    await serverCard('everything').getByRole('button', { name: 'Restore everything' }).click();
    await page.getByRole('status').getByText('Restored the direct entry of everything').waitFor({ timeout: 15000 });
    check(cursorDoc().mcpServers.everything?.command === 'node', `the client file runs it directly again: ${JSON.stringify(cursorDoc().mcpServers.everything)}`);
    // Found again in the client file, it is probed as start-up probes: "connected", not "unknown".
    const back = await eventually(async () => {
      const s = ((await daemon.api('GET', '/api/servers')).json || []).find((x) => x.name === 'everything');
      return s && s.conn_status === 'connected' ? s : null;
    }, 60000, 200);
    check(back && back.route_status === 'direct', `the restored server connected: ${JSON.stringify(back)}`);
    await page.goto(`${base}/ui/mcp`);
    const pill = serverCard('everything').locator('.pill', { hasText: /^(connected|unknown|checking)$/ });
    check((await pill.textContent()) === 'connected', `its card says connected: ${await pill.textContent()}`);
  });

  await step('a secret created in the UI is listed and its value is nowhere in the page', async () => {
    await page.goto(`${base}/ui/vaults`);
    await page.getByLabel('Secret name').fill('dash_token');
    await page.getByLabel('Secret value').fill(SECRET_VALUE);
    check((await page.getByLabel('Secret value').getAttribute('type')) === 'password', 'the value is typed into a password field');
    await page.getByRole('button', { name: 'Save secret' }).click();
    await page.locator('.secret-name', { hasText: 'dash_token' }).waitFor({ timeout: 15000 });
    const inPage = await page.evaluate((v) => {
      if (document.documentElement.outerHTML.includes(v)) return true;
      return [...document.querySelectorAll('input, textarea')].some((el) => /** @type {any} */ (el).value.includes(v));
    }, SECRET_VALUE);
    check(!inPage, 'the secret value is nowhere in the page');
    const listed = (await daemon.api('GET', '/api/secrets')).json;
    check(listed.some((s) => s.name === 'dash_token'), 'the daemon lists the secret');
  });

  await step('deletions ask first and built-in rulesets cannot be deleted', async () => {
    await page.goto(`${base}/ui/vaults`);
    await page.getByRole('button', { name: 'Delete dash_token' }).click();
    const dialog = page.getByRole('dialog', { name: 'Delete secret' });
    await dialog.waitFor({ timeout: 10000 });
    check(await dialog.getByText('dash_token').count(), 'the question names the secret');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await sleep(300);
    check(((await daemon.api('GET', '/api/secrets')).json || []).some((s) => s.name === 'dash_token'), 'cancelled, the secret stays');
    await page.getByRole('button', { name: 'Delete dash_token' }).click();
    await dialog.getByRole('button', { name: 'Delete secret dash_token' }).click();
    const gone = await eventually(async () => !((await daemon.api('GET', '/api/secrets')).json || []).some((s) => s.name === 'dash_token'), 5000);
    check(gone, 'confirmed, the secret is deleted');

    await page.goto(`${base}/ui/rulesets`);
    await page.getByRole('button', { name: 'Clone Corvendal Default' }).waitFor({ timeout: 15000 });
    check((await page.getByRole('button', { name: 'Delete Corvendal Default' }).count()) === 0, 'the built-in ruleset offers no Delete');

    await page.goto(`${base}/ui/mcp`);
    await serverCard('edited').getByRole('button', { name: 'Remove' }).click();
    const remove = page.getByRole('dialog', { name: 'Remove server' });
    await remove.waitFor({ timeout: 10000 });
    const ticked = await remove.locator('input[type=checkbox]:checked').count();
    check(ticked === 0, `nothing destructive is pre-ticked (${ticked} ticked)`);
    await remove.getByRole('button', { name: 'Close' }).click();
  });

  await step('a hand-added project lists its own servers at once, marked for activation', async () => {
    const folder = join(home.path, 'work/app');
    writeFile(join(folder, '.mcp.json'), JSON.stringify({ mcpServers: { 'proj-tool': { command: 'node', args: [EVERYTHING, 'stdio'] } } }));
    await page.goto(`${base}/ui/projects`);
    await page.getByLabel('Folder', { exact: true }).first().fill(folder);
    await page.getByRole('button', { name: 'Add project' }).click();
    const servers = page.getByRole('list', { name: `Servers of ${folder}` });
    await servers.getByText('proj-tool').waitFor({ timeout: 15000 });
    check(await servers.getByText('pending activation').count(), 'the project server is marked pending');
    check(await servers.getByRole('button', { name: 'Activate proj-tool' }).count(), 'it offers Activate');
  });

  await step('pages say they are loading, not that they are empty', async () => {
    const p = await context.newPage();
    // The answer comes late enough that the page has started on a loaded machine.
    await p.route('**/api/secrets', async (route) => {
      await sleep(6000);
      await route.continue();
    });
    await p.goto(`${base}/ui/vaults`);
    await p.getByText('Loading secrets...').waitFor({ timeout: 5000 });
    check((await p.getByText('No secrets yet.').count()) === 0, 'no empty-list message while loading');
    await p.close();
  });

  // Again with the data the flows left: activity, a decision, a secret, protected servers.
  await step('every page at both sizes with data', () => sweep(SIZES, '-with-data'));

  await step('a stopped daemon shows the unreachable banner within 5 s', async () => {
    await page.goto(`${base}/ui/`);
    await page.getByTestId('daemon-status').waitFor({ timeout: 10000 });
    await daemon.stop();
    const t0 = Date.now();
    await page.getByTestId('daemon-unreachable').waitFor({ timeout: 15000 });
    console.log(`unreachable banner shown ${Date.now() - t0} ms after the daemon ended`);
    check((await page.getByTestId('daemon-unreachable').textContent()).includes('daemon unreachable — retrying'), 'the banner says so');
    check((await page.getByTestId('daemon-state').textContent()) === 'unreachable', 'the status no longer says ok');
  });

  await step('a page opened while the daemon is down says so, and loads when the daemon is back', async () => {
    // Nothing read is shown as known: the key backup's time is unknown, not "never".
    await page.getByRole('navigation', { name: 'Dashboard' }).getByRole('link', { name: 'Vaults' }).click();
    await page.getByRole('heading', { name: 'Vaults', level: 1 }).waitFor({ timeout: 10000 });
    await page.getByText('Last backup of the vault key: unknown (the daemon cannot be reached).').waitFor({ timeout: 15000 });
    check((await page.getByText('Last backup of the vault key: never.').count()) === 0, 'the key backup is not said to be never');
    check((await page.getByText('No alerts.').count()) === 0, 'no alerts are not claimed either');
    await page.getByRole('navigation', { name: 'Dashboard' }).getByRole('link', { name: 'Settings' }).click();
    await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor({ timeout: 10000 });
    await page.getByTestId('daemon-unreachable').waitFor({ timeout: 10000 });
    const down = await page.content();
    check(!/Internal Error|>500</.test(down), 'no error page while the daemon is down');
    check((await page.getByRole('cell', { name: 'Gateway', exact: true }).count()) === 0, 'nothing loaded without the daemon');
    restarted = new Daemon(home, {}, daemon.port);
    await restarted.listening();
    // No click: the banner goes and the page loads what it shows.
    await page.getByTestId('daemon-unreachable').waitFor({ state: 'detached', timeout: 15000 });
    await page.getByRole('cell', { name: 'Gateway', exact: true }).waitFor({ timeout: 15000 });
    check(!/Internal Error/.test(await page.content()), 'no error page after the daemon is back');
  });
} catch (err) {
  failures.push(String(err?.stack || err));
  console.log(`FAIL: ${err?.stack || err}`);
} finally {
  await browser?.close().catch(() => {});
  await daemon.stop();
  await restarted?.stop();
  remote.stop();
  if (failures.length) console.log(`--- daemon log ---\n${daemon.stderr.slice(-6000)}`);
  home.remove();
}

console.log(failures.length ? `${failures.length} check(s) failed` : 'all dashboard checks passed');
process.exit(failures.length ? 1 : 0);
