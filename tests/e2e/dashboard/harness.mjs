// What the dashboard's browser test needs around the browser: a temporary HOME with a client file,
// the real daemon started from a folder of its own (no shim beside it, so protected entries run
// the daemon's program as `corvd shim`), REST calls, the SDK client, and a remote MCP server.
import { spawn } from 'node:child_process';
import { existsSync, linkSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync, readdirSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, relative } from 'node:path';
import { gzipSync } from 'node:zlib';

export const SOURCE_DIR = process.env.CORVD_SOURCE_DIR;
export const BINARY_DIR = process.env.CORVD_BINARY_DIR;
export const EVERYTHING = join(SOURCE_DIR, 'tests/node_modules/@modelcontextprotocol/server-everything/dist/index.js');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls pred until it answers truthy or the limit passes; returns its last answer. */
export async function eventually(pred, limitMs = 10000, stepMs = 50) {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = await pred();
    if (v || Date.now() > end) return v;
    await sleep(stepMs);
  }
}

export function writeFile(path, text) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
}

export class Home {
  constructor() {
    this.path = mkdtempSync(join(tmpdir(), 'corvd-dash-'));
    mkdirSync(join(this.path, 'prog'));
    mkdirSync(join(this.path, 'tools'));
    // The daemon's program alone in its folder; the shim the test's own client starts lies elsewhere.
    const corvd = join(BINARY_DIR, 'bin/corvd');
    try {
      linkSync(corvd, this.program);
    } catch {
      copyFileSync(corvd, this.program);
    }
    symlinkSync(join(BINARY_DIR, 'bin/corvd-shim'), this.shim);
  }
  get program() {
    return join(this.path, 'prog/corvd');
  }
  get shim() {
    return join(this.path, 'tools/corvd-shim');
  }
  get cursorFile() {
    return join(this.path, '.cursor/mcp.json');
  }
  remove() {
    rmSync(this.path, { recursive: true, force: true });
  }
}

export class Daemon {
  /**
   * @param {Home} home
   * @param {Record<string, string>} [env] added to the daemon's environment
   * @param {number} [port] 0: one the system picks
   */
  constructor(home, env = {}, port = 0) {
    this.home = home;
    this.stderr = '';
    this.proc = spawn(home.program, ['serve', '--port', String(port), '--no-browser', '--no-tray'], {
      env: { ...process.env, HOME: home.path, XDG_RUNTIME_DIR: '', XDG_CONFIG_HOME: join(home.path, '.config'), ...env },
      stdio: ['ignore', 'ignore', 'pipe']
    });
    this.proc.stderr.on('data', (d) => (this.stderr += d.toString()));
    this.exited = new Promise((r) => this.proc.on('exit', r));
  }
  async waitFor(text, limitMs = 60000) {
    return eventually(() => this.stderr.includes(text), limitMs, 50);
  }
  async listening() {
    const marker = 'listening on http://localhost:';
    if (!(await this.waitFor(marker, 120000))) throw new Error(`daemon did not start:\n${this.stderr}`);
    const at = this.stderr.indexOf(marker) + marker.length;
    this.port = parseInt(this.stderr.slice(at), 10);
    this.origin = `http://127.0.0.1:${this.port}`;
    return this.port;
  }
  async api(method, path, body) {
    const res = await fetch(this.origin + path, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body)
    });
    const text = await res.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {
      // Not every reply is JSON.
    }
    return { status: res.status, text, json };
  }
  async stop() {
    this.proc.kill('SIGTERM');
    const done = await Promise.race([this.exited.then(() => true), sleep(20000).then(() => false)]);
    if (!done) this.proc.kill('SIGKILL');
  }
}

/**
 * One echo call by the official SDK client through the shim, as an AI client makes it (with
 * entry: by running that client file entry's command and arguments).
 * @returns {{ calling: Promise<void>, result: Promise<any>, child: import('node:child_process').ChildProcess }}
 */
export function echoCall(home, serverId, message = 'hi', entry = null) {
  const script = join(SOURCE_DIR, 'tests/fixtures/mcp/sdk_shim_client.mjs');
  const steps = JSON.stringify([{ call: 'echo', args: { message } }]);
  // With a client file's entry: its command and arguments, exactly as the AI client runs them.
  const argv = entry ? [script, entry.command, steps, JSON.stringify(entry.args || [])] : [script, home.shim, steps];
  const child = spawn(process.execPath, argv, {
    env: { ...process.env, HOME: home.path, CORVD_SERVER_ID: serverId, XDG_RUNTIME_DIR: '' },
    stdio: ['ignore', 'pipe', 'pipe']
  });
  let out = '';
  let err = '';
  let signalCalling;
  const calling = new Promise((r) => (signalCalling = r));
  const result = new Promise((resolve) => {
    child.stdout.on('data', (d) => {
      out += d.toString();
      for (const line of out.split('\n').slice(0, -1)) {
        let v;
        try {
          v = JSON.parse(line);
        } catch {
          continue;
        }
        if (v.event === 'calling') signalCalling();
        else if (!v.event) resolve(v);
      }
    });
    child.stderr.on('data', (d) => (err += d.toString()));
    child.on('exit', () => resolve({ error: { message: `client ended: ${err.slice(-2000)}` } }));
  });
  return { calling, result, child };
}

/**
 * The reference "everything" server over streamable HTTP on 127.0.0.1 (a free port).
 * @returns {Promise<{ url: string, stop: () => void }>}
 */
export async function startHttpEverything() {
  const proc = spawn(process.execPath, ['-r', join(SOURCE_DIR, 'tests/fixtures/mcp/loopback.cjs'), EVERYTHING, 'streamableHttp'], {
    env: { ...process.env, PORT: '0' },
    stdio: ['ignore', 'ignore', 'pipe']
  });
  let err = '';
  proc.stderr.on('data', (d) => (err += d.toString()));
  const port = await eventually(() => {
    const m = /CORVD_TEST_PORT=(\d+)/.exec(err);
    return m ? Number(m[1]) : 0;
  }, 20000);
  if (!port) {
    proc.kill('SIGKILL');
    throw new Error(`the HTTP server did not start: ${err}`);
  }
  return { url: `http://127.0.0.1:${port}/mcp`, stop: () => proc.kill('SIGTERM') };
}

/** Each file of the build gzipped, summed: what the embedded dashboard costs. */
export function gzippedSize(dir) {
  let total = 0;
  const files = [];
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const p = join(d, name);
      if (statSync(p).isDirectory()) walk(p);
      else {
        const n = gzipSync(readFileSync(p), { level: 9 }).length;
        total += n;
        files.push([relative(dir, p), n]);
      }
    }
  };
  walk(dir);
  return { total, files };
}

export function chromiumPath() {
  for (const p of ['/usr/bin/chromium', '/usr/bin/chromium-browser']) if (existsSync(p)) return p;
  return '';
}
