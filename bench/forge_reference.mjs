// The reference the forge benchmark measures ravelin against: the same four tools served over
// stdio by the official MCP TypeScript SDK, each call one GET to FORGEJO_HOST through Node's
// fetch (which keeps its connections alive), the answer cut down to the members ravelin's
// records keep (taken from the record fixtures) and pretty-printed. A baseline only: no key
// store, no refresh, no error texts beyond the status.
//
// Run: node bench/forge_reference.mjs   (FORGEJO_HOST in the environment)
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const sdk = join(root, "tests/interop/node_modules/@modelcontextprotocol/sdk/dist/esm");
const { Server } = await import(pathToFileURL(join(sdk, "server/index.js")));
const { StdioServerTransport } = await import(pathToFileURL(join(sdk, "server/stdio.js")));
const { ListToolsRequestSchema, CallToolRequestSchema } = await import(
  pathToFileURL(join(sdk, "types.js"))
);

// A record's shape: its members in order, nested records and lists of them as in the fixture.
function shapeOf(value) {
  if (Array.isArray(value)) return value.length > 0 ? [shapeOf(value[0])] : [];
  if (value !== null && typeof value === "object") {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, shapeOf(v)]));
  }
  return null;
}
function pick(value, shape) {
  if (value === undefined || value === null || shape === null) return value ?? null;
  if (Array.isArray(shape)) {
    return Array.isArray(value) ? value.map((v) => (shape.length ? pick(v, shape[0]) : v)) : null;
  }
  if (typeof value !== "object") return value;
  const out = {};
  for (const key of Object.keys(shape)) out[key] = pick(value[key], shape[key]);
  return out;
}
const fixture = (name) =>
  shapeOf(JSON.parse(readFileSync(join(root, "tests/data/records", name), "utf8")));
const shapes = {
  user: fixture("user.expected.json"),
  repository: fixture("repository.expected.json"),
  issue: fixture("issue.expected.json"),
};

const base = process.env.FORGEJO_HOST ?? "https://codeberg.org/";
const segment = (text) => encodeURIComponent(String(text));
const stringProperty = { type: "string" };
const tools = [
  { name: "get_issue", path: (a) => `/api/v1/repos/${segment(a.owner)}/${segment(a.repo)}/issues/${a.index}?`, shape: shapes.issue,
    inputSchema: { type: "object", properties: { owner: stringProperty, repo: stringProperty, index: { type: "integer" } }, required: ["owner", "repo", "index"] } },
  { name: "get_repo", path: (a) => `/api/v1/repos/${segment(a.owner)}/${segment(a.repo)}?`, shape: shapes.repository,
    inputSchema: { type: "object", properties: { owner: stringProperty, repo: stringProperty }, required: ["owner", "repo"] } },
  { name: "list_issues", path: (a) => `/api/v1/repos/${segment(a.owner)}/${segment(a.repo)}/issues?state=${a.state ?? "open"}`, shape: [shapes.issue],
    inputSchema: { type: "object", properties: { owner: stringProperty, repo: stringProperty, state: { type: ["string", "null"] } }, required: ["owner", "repo"] } },
  { name: "whoami", path: () => "/api/v1/user?", shape: shapes.user, inputSchema: { type: "object", properties: {} } },
];

const server = new Server({ name: "reference", version: "1.0.0" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({
  tools: tools.map(({ name, inputSchema }) => ({ name, inputSchema })),
}));
server.setRequestHandler(CallToolRequestSchema, async (request) => {
  const tool = tools.find((t) => t.name === request.params.name);
  if (!tool) throw new Error("tool not found");
  const answer = await fetch(new URL(tool.path(request.params.arguments ?? {}), base));
  const body = await answer.text();
  if (answer.status !== 200) throw new Error(`unexpected status code ${answer.status}`);
  const text = JSON.stringify(pick(JSON.parse(body), tool.shape), null, 2);
  return { content: [{ type: "text", text }] };
});
await server.connect(new StdioServerTransport());
