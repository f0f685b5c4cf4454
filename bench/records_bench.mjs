// Node's baseline for the records benchmark: JSON.stringify(JSON.parse(text), null, 2) on the
// page, repeated until the budget of processor time (all of Node's threads, its collector
// included) is spent. Prints "<MB of input per CPU-second>"; with --dump, the pretty text of
// one pass instead.
// Usage: node records_bench.mjs <page.json> [--dump]
import { readFileSync } from 'node:fs';

const [, , pagePath, mode] = process.argv;
const text = readFileSync(pagePath, 'utf8');
const bytes = Buffer.byteLength(text);
const kBudgetSeconds = 2.0;
const kWarmUpPasses = 20;

if (mode === '--dump') {
  process.stdout.write(JSON.stringify(JSON.parse(text), null, 2));
} else {
  let checksum = 0;
  for (let i = 0; i < kWarmUpPasses; ++i) checksum += JSON.stringify(JSON.parse(text), null, 2).length;
  let passes = 0;
  const cpuSeconds = () => { const u = process.cpuUsage(); return (u.user + u.system) / 1e6; };
  const start = cpuSeconds();
  let elapsed = 0;
  while (elapsed < kBudgetSeconds) {
    checksum += JSON.stringify(JSON.parse(text), null, 2).length;
    ++passes;
    elapsed = cpuSeconds() - start;
  }
  if (checksum === 0) console.error('empty output');
  console.log((bytes * passes / 1e6 / elapsed).toFixed(1));
}
