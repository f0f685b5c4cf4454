// The official MCP TypeScript SDK client against `ravelin serve` over stdio: the handshake, the
// tool catalogue as the SDK sees it, and refused calls arriving as errors rather than results.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { McpError } from "@modelcontextprotocol/sdk/types.js";

const executable = process.env.RAVELIN_EXECUTABLE;
assert.ok(executable, "RAVELIN_EXECUTABLE must name the built ravelin executable");

const SCHEMA = "https://json-schema.org/draft/2020-12/schema";
const owner = { description: "Repository owner (user or organization).", type: "string" };
const repo = { description: "Repository name.", type: "string" };

const expectedTools = [
  {
    name: "get_issue",
    description: "Fetch a single issue by its number within a repository.",
    inputSchema: {
      $schema: SCHEMA,
      properties: {
        index: { description: "Issue number within the repository.", format: "int64", type: "integer" },
        owner,
        repo,
      },
      required: ["owner", "repo", "index"],
      title: "IssueParams",
      type: "object",
    },
  },
  {
    name: "get_repo",
    description: "Fetch a repository's metadata by owner and name.",
    inputSchema: {
      $schema: SCHEMA,
      properties: { owner, repo },
      required: ["owner", "repo"],
      title: "RepoParams",
      type: "object",
    },
  },
  {
    name: "list_issues",
    description: "List issues in a repository. `state` is open|closed|all (default open).",
    inputSchema: {
      $schema: SCHEMA,
      properties: {
        owner,
        repo,
        state: {
          default: null,
          description: "Issue state filter: `open`, `closed`, or `all`. Defaults to `open`.",
          type: ["string", "null"],
        },
      },
      required: ["owner", "repo"],
      title: "ListIssuesParams",
      type: "object",
    },
  },
  {
    name: "whoami",
    description: "Return the authenticated user for the configured Forgejo host.",
    inputSchema: { properties: {}, type: "object" },
  },
];

async function connect() {
  const transport = new StdioClientTransport({
    command: executable,
    args: ["serve"],
    // Nothing listens there: these checks never reach a forge.
    env: { FORGEJO_HOST: "http://127.0.0.1:9/", NO_COLOR: "1" },
    stderr: "pipe",
  });
  let stderr = "";
  transport.stderr.on("data", (chunk) => (stderr += chunk));
  const client = new Client({ name: "ravelin-interop", version: "1.0.0" });
  await client.connect(transport);
  return { client, stderr: () => stderr };
}

test("handshake: server info, capabilities and instructions", async () => {
  const { client, stderr } = await connect();
  try {
    assert.deepEqual(client.getServerVersion(), { name: "ravelin", version: "0.1.0" });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    assert.equal(
      client.getInstructions(),
      "Forgejo operations for the host set by FORGEJO_HOST. Credentials are read from the tkl CLI's keys.json. Tools: whoami, get_repo, list_issues, get_issue.",
    );
  } finally {
    await client.close();
  }
  assert.match(stderr(), /INFO ravelin: starting ravelin on stdio host=http:\/\/127\.0\.0\.1:9\//);
});

test("tools/list: names, descriptions and schemas", async () => {
  const { client } = await connect();
  try {
    const listed = await client.listTools();
    assert.equal(listed.nextCursor, undefined);
    assert.deepEqual(listed.tools, expectedTools);
  } finally {
    await client.close();
  }
});

test("refused calls reject with an McpError", async () => {
  const { client } = await connect();
  try {
    const cases = [
      [{ name: "delete_everything", arguments: {} }, -32602, /tool not found/],
      [{ name: "get_repo", arguments: {} }, -32602, /failed to deserialize parameters: missing field `owner`/],
      [
        { name: "get_issue", arguments: { owner: "o", repo: "r", index: "7" } },
        -32602,
        /failed to deserialize parameters: invalid type: string "7", expected i64/,
      ],
    ];
    for (const [call, code, message] of cases) {
      await assert.rejects(client.callTool(call), (error) => {
        assert.ok(error instanceof McpError, `expected an McpError, got ${error}`);
        assert.equal(error.code, code);
        assert.match(error.message, message);
        return true;
      });
    }
    // The connection survives refused calls.
    assert.equal((await client.listTools()).tools.length, 4);
  } finally {
    await client.close();
  }
});
