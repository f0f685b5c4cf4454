// The official MCP TypeScript client 2.x over Streamable HTTP against `ravelin serve`, in `auto`
// mode (it probes with server/discover and keeps the stateless revision when the server speaks
// it) and pinned to 2026-07-28: no session is made, all four tools are listed and called, and a
// call the forge refuses is a result marked isError. The 1.x SDK client on the same executable
// keeps the session revision (http.test.mjs).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Client, StreamableHTTPClientTransport } from "@modelcontextprotocol/client";
import { listAndCallTheFourTools, MISSING_REPO, startHttpServe } from "./http_harness.mjs";

const TOKEN = "interop-token";
let serve;

before(async () => {
  serve = await startHttpServe(TOKEN);
});

after(() => serve.stop());

function connectWith(mode, token = TOKEN) {
  const client = new Client(
    { name: "ravelin-interop-http-stateless", version: "1.0.0" },
    { versionNegotiation: { mode } },
  );
  const link = new StreamableHTTPClientTransport(serve.endpoint, {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  return { client, link, connected: client.connect(link) };
}

for (const mode of ["auto", { pin: "2026-07-28" }]) {
  const name = typeof mode === "string" ? mode : `pinned to ${mode.pin}`;

  test(`${name}: the stateless revision lists and calls the four tools, failures are isError`, async () => {
    const { client, link, connected } = connectWith(mode);
    await connected;
    assert.equal(client.getProtocolEra(), "modern");
    assert.equal(client.getNegotiatedProtocolVersion(), "2026-07-28");
    assert.equal(link.sessionId, undefined);

    await listAndCallTheFourTools(client);
    const refused = await client.callTool(MISSING_REPO);
    assert.equal(refused.isError, true);
    assert.match(refused.content[0].text, /not found: The target couldn't be found\.$/);
    await client.close();
  });

  test(`${name}: a wrong token fails the connection instead of falling back`, async () => {
    const { connected } = connectWith(mode, "wrong");
    await assert.rejects(connected, (error) => {
      assert.match(`${error} ${error.code ?? ""} ${JSON.stringify(error.data ?? {})}`, /401/);
      return true;
    });
  });
}
