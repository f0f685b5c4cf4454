// deploy/nginx/ravelin.conf as shipped, in front of two `ravelin serve` instances over HTTP: nginx
// (the Debian package) on loopback, the official SDK clients of both protocol eras through it.
// Each instance asks a fake forge of its own, so the forges show which instance served a call.
// Legacy sessions (the 1.x client) must stay on the instance that opened them, the one their
// session id names; stateless requests (the 2.x client pinned to 2026-07-28) must be spread
// over both.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Client as LegacyClient } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport as LegacyTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { Client, StreamableHTTPClientTransport } from "@modelcontextprotocol/client";
import { freePort, listAndCallTheFourTools, startHttpServe } from "./http_harness.mjs";

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const NGINX = process.env.RAVELIN_NGINX ?? "/usr/sbin/nginx";
const TOKEN = "nginx-token";

// Which instance ("a" or "b") sent each forge request, in order.
let served = [];
const instances = {};
let scratch;
let nginx;
let nginxLog = "";
let endpoint;

async function accepting(port) {
  for (let attempt = 0; attempt < 150; ++attempt) {
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, "127.0.0.1", () => {
        socket.end();
        resolve(true);
      });
      socket.on("error", () => resolve(false));
    });
    if (open) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`nothing accepts on port ${port}: ${nginxLog}`);
}

before(async () => {
  assert.ok(fs.existsSync(NGINX), `no nginx at ${NGINX}: run scripts/install-deps --test`);
  for (const name of ["a", "b"]) {
    instances[name] = await startHttpServe(TOKEN, { onForgeRequest: () => served.push(name) });
  }
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), "ravelin-nginx-"));
  fs.chmodSync(scratch, 0o755);
  const ports = { a: instances.a.endpoint.port, b: instances.b.endpoint.port };

  // The shipped site file, with this run's ports for the two instances and the public side.
  const front = await freePort();
  const site = fs
    .readFileSync(path.join(root, "deploy", "nginx", "ravelin.conf"), "utf8")
    .replaceAll("127.0.0.1:8081", `127.0.0.1:${ports.a}`)
    .replaceAll("127\\.0\\.0\\.1:8081", `127\\.0\\.0\\.1:${ports.a}`)
    .replaceAll("127.0.0.1:8082", `127.0.0.1:${ports.b}`)
    .replaceAll("127\\.0\\.0\\.1:8082", `127\\.0\\.0\\.1:${ports.b}`)
    .replaceAll("listen 127.0.0.1:8080", `listen 127.0.0.1:${front}`);
  assert.equal(site.match(/:808[012](?!\d)/g), null, "every address of the site file was replaced");
  fs.writeFileSync(path.join(scratch, "ravelin.conf"), site);
  // What the Debian package's nginx.conf gives a site, with every path in the scratch folder.
  fs.writeFileSync(
    path.join(scratch, "nginx.conf"),
    `${process.getuid() === 0 ? "user root;\n" : ""}daemon off;
worker_processes 1;
pid ${scratch}/nginx.pid;
error_log stderr notice;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path ${scratch}/client_body;
  proxy_temp_path ${scratch}/proxy;
  fastcgi_temp_path ${scratch}/fastcgi;
  uwsgi_temp_path ${scratch}/uwsgi;
  scgi_temp_path ${scratch}/scgi;
  include ${scratch}/ravelin.conf;
}
`,
  );
  nginx = spawn(NGINX, ["-p", scratch, "-c", path.join(scratch, "nginx.conf")], {
    stdio: ["ignore", "ignore", "pipe"],
  });
  nginx.stderr.on("data", (chunk) => (nginxLog += chunk));
  await accepting(front);
  endpoint = new URL(`http://127.0.0.1:${front}/mcp`);
});

after(async () => {
  if (nginx && nginx.exitCode === null && nginx.signalCode === null) {
    const exited = new Promise((resolve) => nginx.on("exit", resolve));
    nginx.kill("SIGTERM");
    await exited;
  }
  for (const instance of Object.values(instances)) await instance.stop();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

const headers = { Authorization: `Bearer ${TOKEN}` };

test("legacy sessions stay on the instance that opened them, and both instances open some", async () => {
  const opened = [];
  for (let round = 0; round < 4; ++round) {
    const client = new LegacyClient({ name: "ravelin-nginx-legacy", version: "1.0.0" });
    const link = new LegacyTransport(endpoint, { requestInit: { headers } });
    served = [];
    await client.connect(link);
    const match = link.sessionId?.match(/^([ab])\.[0-9a-f]{32}$/);
    assert.ok(match, `session id ${link.sessionId} names its instance`);
    await listAndCallTheFourTools(client);
    await listAndCallTheFourTools(client);
    assert.deepEqual(new Set(served), new Set([match[1]]), `${nginxLog}`);
    assert.equal(served.length, 8);
    opened.push(match[1]);
    await link.terminateSession();
    await client.close();
  }
  assert.deepEqual(new Set(opened), new Set(["a", "b"]), `sessions opened on ${opened}`);
});

test("stateless requests are spread over both instances", async () => {
  const client = new Client(
    { name: "ravelin-nginx-stateless", version: "1.0.0" },
    { versionNegotiation: { mode: { pin: "2026-07-28" } } },
  );
  const link = new StreamableHTTPClientTransport(endpoint, { requestInit: { headers } });
  served = [];
  await client.connect(link);
  assert.equal(client.getProtocolEra(), "modern");
  assert.equal(link.sessionId, undefined);
  await listAndCallTheFourTools(client);
  await listAndCallTheFourTools(client);
  assert.equal(served.length, 8);
  assert.deepEqual(new Set(served), new Set(["a", "b"]), `calls served by ${served}`);
  await client.close();
});
