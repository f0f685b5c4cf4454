// The four forge tools of the benchmark references, shared by the stdio reference
// (forge_reference.mjs) and the HTTP one (http_reference.mjs): each call one GET to FORGEJO_HOST
// through Node's fetch (which keeps its connections alive), the answer cut down to the members
// ravelin's records keep (taken from the record fixtures) and pretty-printed. A baseline only: no
// key store, no refresh, no error texts beyond the status.
//
// The listed definitions are minimal unless REFERENCE_TOOLS names a file holding a tools/list
// result's `tools` array (the HTTP benchmark passes ravelin's own, so both list the same bytes).
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const root = join(dirname(fileURLToPath(import.meta.url)), "..");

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

export const listedTools = process.env.REFERENCE_TOOLS
  ? JSON.parse(readFileSync(process.env.REFERENCE_TOOLS, "utf8"))
  : tools.map(({ name, inputSchema }) => ({ name, inputSchema }));

// A tools/call result for `name` with `args`; throws on an unknown tool or a failed GET.
export async function callTool(name, args) {
  const tool = tools.find((t) => t.name === name);
  if (!tool) throw new Error("tool not found");
  const answer = await fetch(new URL(tool.path(args ?? {}), base));
  const body = await answer.text();
  if (answer.status !== 200) throw new Error(`unexpected status code ${answer.status}`);
  const text = JSON.stringify(pick(JSON.parse(body), tool.shape), null, 2);
  return { content: [{ type: "text", text }] };
}
