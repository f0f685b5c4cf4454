// The official MCP TypeScript SDK client over Streamable HTTP against `ravelin serve` with
// MCP_TRANSPORT=http: it presents the bearer token, lists and calls all four tools against a
// fake Forgejo in this process, sees a refused call as an error and ends its session.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { McpError } from "@modelcontextprotocol/sdk/types.js";
import { listAndCallTheFourTools, MISSING_REPO, startHttpServe } from "./http_harness.mjs";

const TOKEN = "interop-token";
let serve;
let endpoint;

before(async () => {
  serve = await startHttpServe(TOKEN);
  endpoint = serve.endpoint;
});

after(() => serve.stop());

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

  await listAndCallTheFourTools(client);
  await assert.rejects(
    client.callTool(MISSING_REPO),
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
