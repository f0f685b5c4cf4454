#!/bin/sh
# URL parse + serialise throughput: ravelin's parser and Node's built-in URL on one corpus
# (WPT inputs plus generated forge URLs), measured in the same run.
# Usage: bench/url_bench.sh [path/to/url_bench]   (default: build/bench/url_bench)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bin=${1:-$root/build/bench/url_bench}
[ -x "$bin" ] || { echo "url_bench binary not found: $bin (build target url_bench)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
node "$here/url_corpus.mjs" "$root/tests/data/wpt-url/urltestdata.json" "$work/corpus.json"

# The same results? Node 20 follows an older edition of the URL Standard (ASCII "xn--" hosts,
# for one), so a few differences are expected; the count is shown, not judged.
"$bin" "$work/corpus.json" --dump > "$work/ravelin.json"
node "$here/url_bench.mjs" "$work/corpus.json" --dump > "$work/node.json"
node -e '
  const fs = require("fs");
  const a = JSON.parse(fs.readFileSync(process.argv[1])), b = JSON.parse(fs.readFileSync(process.argv[2]));
  let differ = 0;
  for (let i = 0; i < a.length; ++i) if (a[i] !== b[i]) ++differ;
  console.log(`corpus: ${a.length} URLs, results differing from node: ${differ}`);
' "$work/ravelin.json" "$work/node.json"

ravelin=$("$bin" "$work/corpus.json")
node=$(node "$here/url_bench.mjs" "$work/corpus.json")
ratio=$(awk -v r="$ravelin" -v n="$node" 'BEGIN { printf "%.2f", r / n }')
echo "ravelin: $ravelin URLs/s, node: $node URLs/s, ratio $ratio"
