// What the HTTP interoperability tests share: a fake Forgejo in this process that answers the four
// tools' requests from the test data (anything else is Forgejo's 404), and `ravelin serve` over
// Streamable HTTP on a free loopback port with a bearer token.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import http from "node:http";
import net from "node:net";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const data = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "data", "forge");
export const fixture = (name) => fs.readFileSync(path.join(data, name), "utf8");

// The four tools' calls and the exact text each answers with.
export const TOOL_CALLS = [
  [{ name: "whoami" }, "whoami.expected.txt"],
  [{ name: "get_repo", arguments: { owner: "octo", repo: "hello-world" } }, "get_repo.expected.txt"],
  [{ name: "get_issue", arguments: { owner: "octo", repo: "hello-world", index: 7 } }, "get_issue.expected.txt"],
  [{ name: "list_issues", arguments: { owner: "octo", repo: "hello-world" } }, "list_issues.expected.txt"],
];
// Lists the four tools in their order and calls each: its one text is the expected one.
export async function listAndCallTheFourTools(client) {
  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((tool) => tool.name),
    ["get_issue", "get_repo", "list_issues", "whoami"],
  );
  for (const [call, expected] of TOOL_CALLS) {
    const result = await client.callTool(call);
    assert.equal(result.isError, false, call.name);
    assert.equal(result.content.length, 1, call.name);
    assert.equal(result.content[0].text, fixture(expected), call.name);
  }
}

// A call the forge refuses with 404.
export const MISSING_REPO = { name: "get_repo", arguments: { owner: "octo", repo: "missing" } };

const routes = new Map([
  ["/api/v1/user?", fixture("user.json")],
  ["/api/v1/repos/octo/hello-world?", fixture("repository.json")],
  ["/api/v1/repos/octo/hello-world/issues/7?", fixture("issue.json")],
  ["/api/v1/repos/octo/hello-world/issues?state=open", fixture("issues.json")],
]);

// A fake Forgejo on loopback answering the fixture routes, 404 with Forgejo's body otherwise.
export async function startFakeForge(onRequest) {
  const forge = http.createServer((request, response) => {
    onRequest?.(request);
    const body = routes.get(request.url);
    response.setHeader("Content-Type", "application/json");
    response.statusCode = body === undefined ? 404 : 200;
    response.end(body ?? JSON.stringify({ message: "The target couldn't be found.", url: null, errors: [] }));
  });
  await new Promise((resolve) => forge.listen(0, "127.0.0.1", resolve));
  return forge;
}

export async function freePort() {
  const probe = net.createServer();
  await new Promise((resolve) => probe.listen(0, "127.0.0.1", resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

// Starts both; `stop()` ends ravelin with SIGTERM and asserts it exited 0. `onForgeRequest`
// sees every request this instance sends its forge.
export async function startHttpServe(token, { onForgeRequest } = {}) {
  const executable = process.env.RAVELIN_EXECUTABLE;
  assert.ok(executable, "RAVELIN_EXECUTABLE must name the built ravelin executable");
  const forge = await startFakeForge(onForgeRequest);
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "ravelin-interop-http-"));
  const port = await freePort();
  const server = spawn(executable, ["serve"], {
    env: {
      MCP_TRANSPORT: "http",
      MCP_HTTP_TOKEN: token,
      MCP_HTTP_ADDR: `127.0.0.1:${port}`,
      FORGEJO_HOST: `http://127.0.0.1:${forge.address().port}`,
      HOME: home,
      NO_COLOR: "1",
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let stderr = "";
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
  return {
    endpoint: new URL(`http://127.0.0.1:${port}/mcp`),
    stderr: () => stderr,
    async stop() {
      const exited = new Promise((resolve) => server.on("exit", (code) => resolve(code)));
      server.kill("SIGTERM");
      assert.equal(await exited, 0, stderr);
      forge.close();
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}
