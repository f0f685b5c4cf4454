// The official TypeScript client of the 2.x line against `ravelin serve` over stdio, negotiating
// the stateless revision (in `auto` mode and pinned to it), with a small fake Forgejo in this
// process: all four tools listed and called, a failing call seen as an `isError` result. The 1.x
// client on the same executable keeps getting the session revision.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Client } from "@modelcontextprotocol/client";
import { StdioClientTransport } from "@modelcontextprotocol/client/stdio";
import { Client as LegacyClient } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport as LegacyStdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { McpError } from "@modelcontextprotocol/sdk/types.js";
import { fixture, startFakeForge } from "./http_harness.mjs";

const executable = process.env.RAVELIN_EXECUTABLE;
assert.ok(executable, "RAVELIN_EXECUTABLE must name the built ravelin executable");

const MISSING = "not found: The target couldn't be found.";
let forge;
let home;

before(async () => {
  forge = await startFakeForge();
  home = fs.mkdtempSync(path.join(os.tmpdir(), "ravelin-interop-"));
});

after(() => {
  forge.close();
  fs.rmSync(home, { recursive: true, force: true });
});

function serverParameters() {
  return {
    command: executable,
    args: ["serve"],
    env: { FORGEJO_HOST: `http://127.0.0.1:${forge.address().port}`, HOME: home, NO_COLOR: "1" },
    stderr: "pipe",
  };
}

const calls = [
  [{ name: "whoami" }, "whoami.expected.txt"],
  [{ name: "get_repo", arguments: { owner: "octo", repo: "hello-world" } }, "get_repo.expected.txt"],
  [{ name: "get_issue", arguments: { owner: "octo", repo: "hello-world", index: 7 } }, "get_issue.expected.txt"],
  [{ name: "list_issues", arguments: { owner: "octo", repo: "hello-world" } }, "list_issues.expected.txt"],
];

for (const [label, mode] of [
  ["auto", "auto"],
  ["pinned to 2026-07-28", { pin: "2026-07-28" }],
]) {
  test(`modern client (${label}): lists and calls all four tools, sees a failure as isError`, async () => {
    const client = new Client(
      { name: "ravelin-interop", version: "1.0.0" },
      { versionNegotiation: { mode } },
    );
    await client.connect(new StdioClientTransport(serverParameters()));
    try {
      assert.equal(client.getProtocolEra(), "modern");
      assert.equal(client.getNegotiatedProtocolVersion(), "2026-07-28");
      assert.deepEqual(client.getServerCapabilities(), { tools: {} });
      assert.equal(client.getServerVersion()?.name, "ravelin");

      const listed = await client.listTools(undefined, { cacheMode: "bypass" });
      assert.deepEqual(
        listed.tools.map((tool) => tool.name),
        ["get_issue", "get_repo", "list_issues", "whoami"],
      );
      for (const [call, expected] of calls) {
        const result = await client.callTool(call);
        assert.equal(result.isError, false, call.name);
        assert.equal(result.content.length, 1, call.name);
        assert.equal(result.content[0].text, fixture(expected), call.name);
      }
      const failures = [
        [{ name: "get_repo", arguments: { owner: "octo", repo: "missing" } }, MISSING],
        [
          { name: "get_issue", arguments: { owner: "octo", repo: "hello-world", index: "7" } },
          'failed to deserialize parameters: invalid type: string "7", expected i64',
        ],
      ];
      for (const [call, text] of failures) {
        const result = await client.callTool(call);
        assert.equal(result.isError, true, call.name);
        assert.deepEqual(result.content, [{ type: "text", text }], call.name);
      }
      // An unknown tool is still a protocol error.
      await assert.rejects(client.callTool({ name: "delete_everything", arguments: {} }), /tool not found/);
    } finally {
      await client.close();
    }
  });
}

test("1.x client on the same executable: session revision, failures as errors", async () => {
  const client = new LegacyClient({ name: "ravelin-interop", version: "1.0.0" });
  await client.connect(new LegacyStdioClientTransport(serverParameters()));
  try {
    assert.equal(client.getServerVersion()?.name, "ravelin");
    const listed = await client.listTools();
    assert.equal(listed.resultType, undefined);
    assert.equal(listed.ttlMs, undefined);
    assert.equal(listed.tools.length, 4);
    const result = await client.callTool(calls[0][0]);
    assert.equal(result.resultType, undefined);
    assert.equal(result.content[0].text, fixture(calls[0][1]));
    await assert.rejects(
      client.callTool({ name: "get_repo", arguments: { owner: "octo", repo: "missing" } }),
      (error) => {
        assert.ok(error instanceof McpError, `expected an McpError, got ${error}`);
        assert.equal(error.code, -32603);
        assert.equal(error.message, `MCP error -32603: ${MISSING}`);
        return true;
      },
    );
  } finally {
    await client.close();
  }
});
