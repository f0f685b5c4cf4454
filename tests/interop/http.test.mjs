// The official MCP TypeScript SDK client over Streamable HTTP against `ravelin serve` with
// MCP_TRANSPORT=http: it presents the bearer token, lists and calls all four tools against a
// fake Forgejo in this process, sees a refused call as an error and ends its session.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import http from "node:http";
import net from "node:net";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { McpError } from "@modelcontextprotocol/sdk/types.js";

const executable = process.env.RAVELIN_EXECUTABLE;
assert.ok(executable, "RAVELIN_EXECUTABLE must name the built ravelin executable");

const data = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "data", "forge");
const fixture = (name) => fs.readFileSync(path.join(data, name), "utf8");
const TOKEN = "interop-token";

const routes = new Map([
  ["/api/v1/user?", fixture("user.json")],
  ["/api/v1/repos/octo/hello-world?", fixture("repository.json")],
  ["/api/v1/repos/octo/hello-world/issues/7?", fixture("issue.json")],
  ["/api/v1/repos/octo/hello-world/issues?state=open", fixture("issues.json")],
]);
let forge;
let home;
let server;
let stderr = "";
let endpoint;

async function freePort() {
  const probe = net.createServer();
  await new Promise((resolve) => probe.listen(0, "127.0.0.1", resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

before(async () => {
  forge = http.createServer((request, response) => {
    const body = routes.get(request.url);
    response.setHeader("Content-Type", "application/json");
    response.statusCode = body === undefined ? 404 : 200;
    response.end(body ?? JSON.stringify({ message: "The target couldn't be found.", url: null, errors: [] }));
  });
  await new Promise((resolve) => forge.listen(0, "127.0.0.1", resolve));
  home = fs.mkdtempSync(path.join(os.tmpdir(), "ravelin-interop-http-"));
  const port = await freePort();
  endpoint = new URL(`http://127.0.0.1:${port}/mcp`);
  server = spawn(executable, ["serve"], {
    env: {
      MCP_TRANSPORT: "http",
      MCP_HTTP_TOKEN: TOKEN,
      MCP_HTTP_ADDR: `127.0.0.1:${port}`,
      FORGEJO_HOST: `http://127.0.0.1:${forge.address().port}`,
      HOME: home,
      NO_COLOR: "1",
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`ravelin did not start: ${stderr}`)), 10000);
    server.stderr.on("data", (chunk) => {
      stderr += chunk;
      if (stderr.includes("starting ravelin on http")) {
        clearTimeout(timer);
        resolve();
      }
    });
  });
});

after(async () => {
  const exited = new Promise((resolve) => server.on("exit", (code) => resolve(code)));
  server.kill("SIGTERM");
  assert.equal(await exited, 0, stderr);
  forge.close();
  fs.rmSync(home, { recursive: true, force: true });
});

function transport(token = TOKEN) {
  return new StreamableHTTPClientTransport(endpoint, {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
}

test("the SDK client lists and calls the four tools, sees refusals as errors, ends its session", async () => {
  const client = new Client({ name: "ravelin-interop-http", version: "1.0.0" });
  const link = transport();
  await client.connect(link);
  const sessionId = link.sessionId;
  assert.match(sessionId, /^[0-9a-f]{32}$/);

  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((tool) => tool.name),
    ["get_issue", "get_repo", "list_issues", "whoami"],
  );
  const cases = [
    [{ name: "whoami" }, "whoami.expected.txt"],
    [{ name: "get_repo", arguments: { owner: "octo", repo: "hello-world" } }, "get_repo.expected.txt"],
    [{ name: "get_issue", arguments: { owner: "octo", repo: "hello-world", index: 7 } }, "get_issue.expected.txt"],
    [{ name: "list_issues", arguments: { owner: "octo", repo: "hello-world" } }, "list_issues.expected.txt"],
  ];
  for (const [call, expected] of cases) {
    const result = await client.callTool(call);
    assert.equal(result.isError, false, call.name);
    assert.equal(result.content.length, 1, call.name);
    assert.equal(result.content[0].text, fixture(expected), call.name);
  }
  await assert.rejects(
    client.callTool({ name: "get_repo", arguments: { owner: "octo", repo: "missing" } }),
    (error) => {
      assert.ok(error instanceof McpError, `expected an McpError, got ${error}`);
      assert.equal(error.code, -32603);
      assert.match(error.message, /not found: The target couldn't be found\.$/);
      return true;
    },
  );

  await link.terminateSession();
  await client.close();
  // The session is gone on the server.
  const after = await fetch(endpoint, {
    method: "POST",
    headers: {
      Authorization: `Bearer ${TOKEN}`,
      Accept: "application/json, text/event-stream",
      "Content-Type": "application/json",
      "Mcp-Session-Id": sessionId,
    },
    body: JSON.stringify({ jsonrpc: "2.0", id: 9, method: "tools/list" }),
  });
  assert.equal(after.status, 404);
  assert.equal(await after.text(), "Not Found: Session not found");
});

test("the SDK client with a wrong token cannot connect", async () => {
  const client = new Client({ name: "ravelin-interop-http", version: "1.0.0" });
  await assert.rejects(client.connect(transport("wrong")), (error) => {
    assert.equal(error.code, 401, `${error}`);
    return true;
  });
});
