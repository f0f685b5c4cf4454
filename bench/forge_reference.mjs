// The reference the forge benchmark measures ravelin against: the same four tools
// (bench/reference_tools.mjs) served over stdio by the official MCP TypeScript SDK.
//
// Run: node bench/forge_reference.mjs   (FORGEJO_HOST in the environment)
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { callTool, listedTools, root } from "./reference_tools.mjs";

const sdk = join(root, "tests/interop/node_modules/@modelcontextprotocol/sdk/dist/esm");
const { Server } = await import(pathToFileURL(join(sdk, "server/index.js")));
const { StdioServerTransport } = await import(pathToFileURL(join(sdk, "server/stdio.js")));
const { ListToolsRequestSchema, CallToolRequestSchema } = await import(
  pathToFileURL(join(sdk, "types.js"))
);

const server = new Server({ name: "reference", version: "1.0.0" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: listedTools }));
server.setRequestHandler(CallToolRequestSchema, async (request) =>
  callTool(request.params.name, request.params.arguments),
);
await server.connect(new StdioServerTransport());
