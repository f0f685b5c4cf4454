// Runs the MCP conformance runner's server scenarios against `ravelin serve` over Streamable HTTP,
// for both the session revision (2025-11-25) and the stateless one (2026-07-28). The runner
// cannot send a bearer token, so a loopback proxy in this process adds it and passes everything
// else (the Host header included) through unchanged. Exits non-zero when any run fails;
// CONFORMANCE_RUN=text runs only the runs whose name contains it; CONFORMANCE_OUT=dir keeps the
// runner's results there.
import { spawn } from "node:child_process";
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startHttpServe } from "../interop/http_harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const runner = path.join(here, "node_modules/@modelcontextprotocol/conformance/dist/index.js");
const TOKEN = "conformance-token";
if (!fs.existsSync(runner)) {
  console.log("the conformance runner is not installed (scripts/install-deps --test): skipped");
  process.exit(77);
}
// Each run is one invocation of the runner. A requirement set runs every scenario its revision
// requires; those that need the runner's own fixture tools, prompts or resources are listed, with
// the reason, in that revision's expected-failures file, and any other failure fails the run.
const RUNS = [
  { name: "requirements 2025-11-25", args: ["--requirements", "2025-11-25"],
    baseline: "expected-failures-2025-11-25.yml" },
  { name: "requirements 2026-07-28", args: ["--requirements", "2026-07-28"],
    baseline: "expected-failures-2026-07-28.yml" },
  // Not in a frozen set yet, so named alone.
  { name: "http-header-validation 2026-07-28",
    args: ["--scenario", "http-header-validation", "--spec-version", "2026-07-28", "--suite", "all"],
    baseline: "expected-failures-2026-07-28.yml" },
  { name: "server-sse-polling 2025-11-25",
    args: ["--scenario", "server-sse-polling", "--spec-version", "2025-11-25"] },
];
const only = process.env.CONFORMANCE_RUN;

// ravelin behind a fake Forgejo, as the interoperability tests start it.
const serve = await startHttpServe(TOKEN);
const port = serve.endpoint.port;

const proxy = http.createServer((request, response) => {
  const upstream = http.request(
    {
      host: "127.0.0.1",
      port,
      method: request.method,
      path: request.url,
      headers: { ...request.headers, authorization: `Bearer ${TOKEN}` },
    },
    (answer) => {
      response.writeHead(answer.statusCode, answer.headers);
      answer.pipe(response);
    },
  );
  upstream.on("error", () => response.destroy());
  response.on("close", () => upstream.destroy());
  request.pipe(upstream);
});
await new Promise((resolve) => proxy.listen(0, "127.0.0.1", resolve));
const url = `http://127.0.0.1:${proxy.address().port}/mcp`;

let failed = 0;
const runs = RUNS.filter((run) => !only || run.name.includes(only));
for (const { name, args, baseline } of runs) {
  const extra = baseline ? ["--expected-failures", path.join(here, baseline)] : [];
  // Where the runner keeps each check's verdict and details, when asked.
  if (process.env.CONFORMANCE_OUT) extra.push("-o", process.env.CONFORMANCE_OUT);
  const run = await new Promise((resolve) => {
    const child = spawn(
      process.execPath,
      ["--import", path.join(here, "glob-sync.mjs"), runner, "server", "--url", url, ...args,
        ...extra],
      { cwd: here, stdio: ["ignore", "pipe", "pipe"] },
    );
    let output = "";
    child.stdout.on("data", (chunk) => (output += chunk));
    child.stderr.on("data", (chunk) => (output += chunk));
    child.on("exit", (code) => resolve({ code, output }));
  });
  const verdict = run.code === 0 ? "passed" : "FAILED";
  if (run.code !== 0) failed++;
  console.log(`${name}: ${verdict}`);
  if (run.code !== 0 || process.env.VERBOSE) console.log(run.output);
}

proxy.close();
await serve.stop();
console.log(`${runs.length - failed} of ${runs.length} runs passed`);
process.exit(failed === 0 ? 0 : 1);
