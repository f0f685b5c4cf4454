// The references the HTTP benchmark measures ravelin against: the same four tools
// (bench/reference_tools.mjs) served over Streamable HTTP at /mcp by the official MCP TypeScript
// SDK on Node's http server, behind the same bearer check ravelin makes (compared in constant
// time). Baselines only.
//   REFERENCE_ERA=legacy: SDK 1.x (tests/interop), its stateful transport, one session and one
//     transport per `initialize`, answers on event streams (the SDK's defaults).
//   REFERENCE_ERA=modern: SDK 2.x (bench/reference), `createMcpHandler`, stateless 2026-07-28
//     serving, a fresh server per request (the SDK's design); Node's request and response are
//     bridged to the handler's web-standard face by hand, since its Node adapter is a separate
//     package not released with 2.5.
//
// Run: node bench/http_reference.mjs   (FORGEJO_HOST, MCP_HTTP_TOKEN, REFERENCE_PORT and
// REFERENCE_ERA in the environment; "reference listening" on standard error once ready)
import { createHash, randomUUID, timingSafeEqual } from "node:crypto";
import { createServer } from "node:http";
import { join } from "node:path";
import { Readable } from "node:stream";
import { pathToFileURL } from "node:url";
import { callTool, listedTools, root } from "./reference_tools.mjs";

const port = Number(process.env.REFERENCE_PORT);
const era = process.env.REFERENCE_ERA ?? "legacy";
const digest = (text) => createHash("sha256").update(text).digest();
const expected = digest(`Bearer ${process.env.MCP_HTTP_TOKEN}`);
const authorised = (req) => timingSafeEqual(digest(req.headers.authorization ?? ""), expected);

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on("data", (part) => parts.push(part));
    req.on("end", () => resolve(Buffer.concat(parts)));
    req.on("error", reject);
  });
}

async function legacyHandler() {
  const sdk = join(root, "tests/interop/node_modules/@modelcontextprotocol/sdk/dist/esm");
  const { Server } = await import(pathToFileURL(join(sdk, "server/index.js")));
  const { StreamableHTTPServerTransport } = await import(
    pathToFileURL(join(sdk, "server/streamableHttp.js"))
  );
  const { ListToolsRequestSchema, CallToolRequestSchema, isInitializeRequest } = await import(
    pathToFileURL(join(sdk, "types.js"))
  );
  const transports = new Map();
  return async (req, res) => {
    const body = req.method === "POST" ? JSON.parse((await readBody(req)).toString()) : undefined;
    const id = req.headers["mcp-session-id"];
    let transport = id ? transports.get(id) : undefined;
    if (!transport) {
      if (id || !isInitializeRequest(body)) {
        res.writeHead(id ? 404 : 400).end();
        return;
      }
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (session) => transports.set(session, transport),
      });
      transport.onclose = () => transports.delete(transport.sessionId);
      const server = new Server({ name: "reference", version: "1.0.0" },
                                { capabilities: { tools: {} } });
      server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: listedTools }));
      server.setRequestHandler(CallToolRequestSchema, async (request) =>
        callTool(request.params.name, request.params.arguments),
      );
      await server.connect(transport);
    }
    await transport.handleRequest(req, res, body);
  };
}

async function modernHandler() {
  const sdk = join(root, "bench/reference/node_modules/@modelcontextprotocol/server/dist/index.mjs");
  const { Server, createMcpHandler } = await import(pathToFileURL(sdk));
  const handler = createMcpHandler(() => {
    const server = new Server({ name: "reference", version: "1.0.0" },
                              { capabilities: { tools: {} } });
    server.setRequestHandler("tools/list", async () => ({ tools: listedTools }));
    server.setRequestHandler("tools/call", async (request) =>
      callTool(request.params.name, request.params.arguments),
    );
    return server;
  });
  return async (req, res) => {
    const body = req.method === "POST" || req.method === "DELETE" ? await readBody(req) : undefined;
    const request = new Request(`http://${req.headers.host}${req.url}`, {
      method: req.method,
      headers: Object.entries(req.headers).flatMap(([name, value]) =>
        Array.isArray(value) ? value.map((v) => [name, v]) : [[name, value]],
      ),
      body: body && body.length > 0 ? body : undefined,
    });
    const response = await handler.fetch(request);
    res.writeHead(response.status, Object.fromEntries(response.headers));
    if (response.body) Readable.fromWeb(response.body).pipe(res);
    else res.end();
  };
}

const handle = era === "modern" ? await modernHandler() : await legacyHandler();
createServer(async (req, res) => {
  if (!authorised(req)) {
    res.writeHead(401).end();
    return;
  }
  if (!req.url.startsWith("/mcp")) {
    res.writeHead(404).end();
    return;
  }
  try {
    await handle(req, res);
  } catch (error) {
    if (!res.headersSent) res.writeHead(500);
    res.end(String(error));
  }
}).listen(port, "127.0.0.1", () => console.error(`reference listening on ${port} (${era})`));
