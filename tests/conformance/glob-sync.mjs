// Node 20 lacks fs.globSync, which the conformance runner imports by name; builtin modules cannot
// gain named exports, so this loader hook rewrites the runner's import to a small glob of our
// own (patterns with "*" and "**", relative to `cwd`). Used as: node --import ./glob-sync.mjs
import fs from "node:fs";
import path from "node:path";
import { register } from "node:module";

function toRegExp(pattern) {
  let out = "";
  for (let i = 0; i < pattern.length; i++) {
    const c = pattern[i];
    if (c === "*" && pattern[i + 1] === "*") {
      out += ".*";
      i++;
      if (pattern[i + 1] === "/") i++;
    } else if (c === "*") {
      out += "[^/]*";
    } else if (c === "?") {
      out += "[^/]";
    } else {
      out += c.replace(/[.+^${}()|[\]\\]/g, "\\$&");
    }
  }
  return new RegExp(`^${out}$`);
}

function walk(root, dir, found) {
  for (const entry of fs.readdirSync(path.join(root, dir), { withFileTypes: true })) {
    const relative = dir ? `${dir}/${entry.name}` : entry.name;
    found.push(relative);
    if (entry.isDirectory() && entry.name !== "node_modules") walk(root, relative, found);
  }
}

globalThis.__conformanceGlobSync = (patterns, options = {}) => {
  const cwd = options.cwd ? String(options.cwd) : process.cwd();
  const all = [];
  walk(cwd, "", all);
  const tests = [].concat(patterns).map(toRegExp);
  return all.filter((file) => tests.some((test) => test.test(file)));
};

if (!fs.globSync) {
  register(
    "data:text/javascript," +
      encodeURIComponent(`
export async function load(url, context, next) {
  const loaded = await next(url, context);
  if (!url.includes("/@modelcontextprotocol/conformance/dist/")) return loaded;
  let source = String(loaded.source);
  const alias = /globSync as (\\w+),/.exec(source);
  if (!alias) return loaded;
  source = source.replace(alias[0], "");
  const at = source.startsWith("#!") ? source.indexOf("\\n") + 1 : 0;
  source = source.slice(0, at) + "const " + alias[1] + " = globalThis.__conformanceGlobSync;" +
    source.slice(at);
  return { ...loaded, source, shortCircuit: true };
}`),
  );
}
