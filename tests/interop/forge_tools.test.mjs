// The four tools through the official MCP TypeScript SDK client, against a small fake Forgejo in
// this process: each returns its JSON text exactly, and a 404 arrives as a JSON-RPC error (a
// rejected McpError), not as a result.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { McpError } from "@modelcontextprotocol/sdk/types.js";

const executable = process.env.RAVELIN_EXECUTABLE;
assert.ok(executable, "RAVELIN_EXECUTABLE must name the built ravelin executable");

const data = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "data", "forge");
const fixture = (name) => fs.readFileSync(path.join(data, name), "utf8");

// Exact request targets, as ravelin forms them, to answers.
const routes = new Map([
  ["/api/v1/user?", fixture("user.json")],
  ["/api/v1/repos/octo/hello-world?", fixture("repository.json")],
  ["/api/v1/repos/octo/hello-world/issues/7?", fixture("issue.json")],
  ["/api/v1/repos/octo/hello-world/issues?state=open", fixture("issues.json")],
]);
const seen = [];
let forge;
let home;

before(async () => {
  forge = http.createServer((request, response) => {
    seen.push(request.url);
    const body = routes.get(request.url);
    response.setHeader("Content-Type", "application/json");
    if (body === undefined) {
      response.statusCode = 404;
      response.end(JSON.stringify({ message: "The target couldn't be found.", url: null, errors: [] }));
    } else {
      response.end(body);
    }
  });
  await new Promise((resolve) => forge.listen(0, "127.0.0.1", resolve));
  home = fs.mkdtempSync(path.join(os.tmpdir(), "ravelin-interop-"));
});

after(() => {
  forge.close();
  fs.rmSync(home, { recursive: true, force: true });
});

async function connect() {
  const transport = new StdioClientTransport({
    command: executable,
    args: ["serve"],
    // A HOME without keys.json: every call goes out anonymously.
    env: {
      FORGEJO_HOST: `http://127.0.0.1:${forge.address().port}`,
      HOME: home,
      NO_COLOR: "1",
    },
    stderr: "pipe",
  });
  const client = new Client({ name: "ravelin-interop", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

test("each tool returns its record as JSON text", async () => {
  const client = await connect();
  try {
    const cases = [
      [{ name: "whoami" }, "whoami.expected.txt"],
      [{ name: "get_repo", arguments: { owner: "octo", repo: "hello-world" } }, "get_repo.expected.txt"],
      [
        { name: "get_issue", arguments: { owner: "octo", repo: "hello-world", index: 7 } },
        "get_issue.expected.txt",
      ],
      [{ name: "list_issues", arguments: { owner: "octo", repo: "hello-world" } }, "list_issues.expected.txt"],
    ];
    for (const [call, expected] of cases) {
      const result = await client.callTool(call);
      assert.equal(result.isError, false, call.name);
      assert.equal(result.structuredContent, undefined, call.name);
      assert.equal(result.content.length, 1, call.name);
      assert.equal(result.content[0].type, "text", call.name);
      assert.equal(result.content[0].text, fixture(expected), call.name);
    }
  } finally {
    await client.close();
  }
});

test("a missing repository rejects with an McpError", async () => {
  const client = await connect();
  try {
    await assert.rejects(
      client.callTool({ name: "get_repo", arguments: { owner: "octo", repo: "missing" } }),
      (error) => {
        assert.ok(error instanceof McpError, `expected an McpError, got ${error}`);
        assert.equal(error.code, -32603);
        assert.match(error.message, /not found: The target couldn't be found\.$/);
        return true;
      },
    );
    assert.ok(seen.includes("/api/v1/repos/octo/missing?"));
  } finally {
    await client.close();
  }
});
