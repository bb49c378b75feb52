#!/usr/bin/env node
// Side by side in one run: the official SDK client calling server-everything's echo tool
// directly over stdio, through corvd-shim and the gateway (bridge_host), and through the two
// Node bridge pairs users put in front of a stdio server (supergateway's stdio gateway in front
// of its streamable HTTP gateway; mcp-remote in front of mcp-proxy). Calls go round-robin over
// the paths, each round in the next order, so that every path sees the same machine. Prints
// the median and 99th percentile of each path, what each adds to direct, and corvd's added
// median as a fraction of the best bridge pair's.
//
//   node bench/gateway/node_bridges.mjs --host build/bench/gateway/gateway_bridge_host \
//        --shim build/bin/corvd-shim [--calls 2000] [--runs 3] [--baseline-shim other/corvd-shim]
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "..", "..");
const require = createRequire(path.join(root, "tests", "package.json"));
const load = async (spec) => import(pathToFileURL(require.resolve(spec)).href);
const { Client } = await load("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = await load("@modelcontextprotocol/sdk/client/stdio.js");
const everything = require.resolve("@modelcontextprotocol/server-everything/dist/index.js");
const bin = (pkg, file) => path.join(path.dirname(require.resolve(`${pkg}/package.json`)), file);

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}
const hostProgram = path.resolve(option("host", path.join(root, "build/bench/gateway/gateway_bridge_host")));
const shimProgram = path.resolve(option("shim", path.join(root, "build/bin/corvd-shim")));
// Another build of the shim, measured beside this one (a before-and-after in one run).
const baselineShim = option("baseline-shim", "");
const calls = Number(option("calls", "2000"));
const runs = Number(option("runs", "3"));
const warmup = 200;

const children = [];
function start(command, args, env = {}) {
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ["pipe", "pipe", "ignore"] });
  children.push(child);
  return child;
}
function stopAll() {
  for (const c of children) if (c.exitCode === null) c.kill("SIGTERM");
}
process.on("exit", stopAll);

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, limitMs = 30000) {
  const until = Date.now() + limitMs;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, "127.0.0.1", () => {
        c.destroy();
        resolve(true);
      });
      c.once("error", () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > until) throw new Error(`nothing listens on 127.0.0.1:${port}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The bridge host prints "socket <path>" once its upstream is set up.
function startHost() {
  const host = start(hostProgram, [everything]);
  return new Promise((resolve, reject) => {
    let out = "";
    host.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/^socket (.+)$/m);
      if (m) resolve(m[1]);
    });
    host.once("exit", (code) => reject(new Error(`bridge host ended with ${code}`)));
  });
}

async function connect(name, params) {
  const client = new Client({ name: "bridge-bench", version: "1" });
  await client.connect(new StdioClientTransport({ ...params, stderr: "ignore" }));
  return { name, client };
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];
}

// Every order of the paths, so that each follows each equally often.
function permutations(xs) {
  if (xs.length <= 1) return [xs];
  return xs.flatMap((x, i) => permutations([...xs.slice(0, i), ...xs.slice(i + 1)]).map((p) => [x, ...p]));
}

async function main() {
  const home = mkdtempSync(path.join(os.tmpdir(), "corvd-bridges-"));
  try {
    const socket = await startHost();
    const sgPort = await freePort();
    start(process.execPath, [
      bin("supergateway", "dist/index.js"),
      "--stdio", `${process.execPath} ${everything} stdio`,
      "--outputTransport", "streamableHttp", "--stateful", "--port", String(sgPort), "--logLevel", "none",
    ]);
    const mpPort = await freePort();
    start(process.execPath, [
      bin("mcp-proxy", "dist/bin/mcp-proxy.mjs"),
      "--port", String(mpPort), "--host", "127.0.0.1", "--", process.execPath, everything, "stdio",
    ]);
    await Promise.all([waitForPort(sgPort), waitForPort(mpPort)]);

    const paths = [
      await connect("direct", { command: process.execPath, args: [everything, "stdio"] }),
      await connect("corvd-shim", {
        command: shimProgram,
        args: ["--server", "everything"],
        env: { ...process.env, CORVD_SOCKET_PATH: socket, HOME: home },
      }),
      await connect("supergateway", {
        command: process.execPath,
        args: [bin("supergateway", "dist/index.js"), "--streamableHttp", `http://127.0.0.1:${sgPort}/mcp`,
          "--logLevel", "none"],
      }),
      await connect("mcp-remote+mcp-proxy", {
        command: process.execPath,
        args: [bin("mcp-remote", "dist/proxy.js"), `http://127.0.0.1:${mpPort}/mcp`, "--transport", "http-only"],
        env: { ...process.env, HOME: home, MCP_REMOTE_CONFIG_DIR: path.join(home, ".mcp-auth") },
      }),
    ];
    if (baselineShim) {
      paths.push(
        await connect("corvd-shim (baseline)", {
          command: path.resolve(baselineShim),
          args: ["--server", "everything"],
          env: { ...process.env, CORVD_SOCKET_PATH: socket, HOME: home },
        }),
      );
    }
    const orders = permutations(paths.map((_, i) => i));
    const call = (p) => p.client.callTool({ name: "echo", arguments: { message: "hello, gateway" } });
    for (let i = 0; i < warmup; i++) for (const p of paths) await call(p);

    const fractions = [];
    console.log(`load average ${os.loadavg().map((l) => l.toFixed(2)).join(" ")}; ${calls} calls a path a run`);
    for (let run = 1; run <= runs; run++) {
      const us = paths.map(() => []);
      for (let i = 0; i < calls; i++) {
        for (const k of orders[i % orders.length]) {
          const t0 = process.hrtime.bigint();
          const r = await call(paths[k]);
          us[k].push(Number(process.hrtime.bigint() - t0) / 1000);
          if (r.isError) throw new Error(`${paths[k].name}: the call failed`);
        }
      }
      const p50 = us.map((v) => percentile(v.sort((a, b) => a - b), 50));
      const p99 = us.map((v) => percentile(v, 99));
      console.log(`run ${run}`);
      paths.forEach((p, k) => {
        const added = k === 0 ? "" : `  added p50 ${(p50[k] - p50[0]).toFixed(1)} µs, p99 ${(p99[k] - p99[0]).toFixed(1)} µs`;
        console.log(`  ${p.name.padEnd(22)} p50 ${p50[k].toFixed(1).padStart(8)} µs  p99 ${p99[k].toFixed(1).padStart(8)} µs${added}`);
      });
      const corvdAdded = p50[1] - p50[0];
      const bestBridge = Math.min(p50[2] - p50[0], p50[3] - p50[0]);
      fractions.push(corvdAdded / bestBridge);
      console.log(`  corvd adds ${(corvdAdded / 1000).toFixed(3)} ms, the best bridge pair ${(bestBridge / 1000).toFixed(3)} ms: ` +
        `fraction ${(corvdAdded / bestBridge).toFixed(3)}`);
    }
    fractions.sort((a, b) => a - b);
    console.log(`corvd's added latency as a fraction of the best bridge pair's (median of ${runs} runs): ` +
      `${fractions[Math.floor(fractions.length / 2)].toFixed(3)} (goal <= 0.10); load average ` +
      `${os.loadavg().map((l) => l.toFixed(2)).join(" ")}`);
    for (const p of paths) await p.client.close();
  } finally {
    stopAll();
    rmSync(home, { recursive: true, force: true });
  }
}

main().then(
  () => process.exit(0),
  (err) => {
    console.error(`node_bridges: ${err.stack || err}`);
    stopAll();
    process.exit(1);
  },
);
