// Node's built-in WHATWG URL parser on the benchmark corpus: `new URL(input, base)` and
// `.href`, repeated until the time budget is spent. Prints "<urls per second>".
// Usage: node url_bench.mjs <corpus.json> [--dump]
import { readFileSync } from 'node:fs';

const [, , corpusPath, mode] = process.argv;
const corpus = JSON.parse(readFileSync(corpusPath, 'utf8'));
const kBudgetMs = 2000;

function pass() {
  let bytes = 0;
  for (const [input, base] of corpus) {
    try {
      const url = base === null ? new URL(input) : new URL(input, base);
      bytes += url.href.length;
    } catch {
      bytes += 1;
    }
  }
  return bytes;
}

if (mode === '--dump') {
  const out = corpus.map(([input, base]) => {
    try { return (base === null ? new URL(input) : new URL(input, base)).href; } catch { return null; }
  });
  process.stdout.write(JSON.stringify(out));
} else {
  for (let i = 0; i < 3; ++i) pass();  // warm-up: let the JIT settle
  let checksum = 0, urls = 0;
  const start = process.hrtime.bigint();
  let elapsedMs = 0;
  while (elapsedMs < kBudgetMs) {
    checksum += pass();
    urls += corpus.length;
    elapsedMs = Number(process.hrtime.bigint() - start) / 1e6;
  }
  if (checksum === 0) console.error('empty corpus');
  console.log(Math.round(urls / (elapsedMs / 1000)));
}
