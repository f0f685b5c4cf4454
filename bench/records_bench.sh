#!/bin/sh
# Records decode + write throughput on a list_issues page of 50 issues, beside Node's
# JSON.stringify(JSON.parse(text), null, 2) on the same bytes, measured in the same run, both
# in MB of input per second of processor time (the machines are shared).
# The page is already in normal form and table order, so both must write the same text.
# Usage: bench/records_bench.sh [path/to/records_bench]   (default: build/bench/records_bench)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bin=${1:-$root/build/bench/records_bench}
[ -x "$bin" ] || { echo "records_bench binary not found: $bin (build target records_bench)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
node "$here/records_page.mjs" "$work/page.json"

"$bin" "$work/page.json" --dump > "$work/ravelin.txt"
node "$here/records_bench.mjs" "$work/page.json" --dump > "$work/node.txt"
if cmp -s "$work/ravelin.txt" "$work/node.txt"; then same=yes; else same=NO; fi
echo "page: $(wc -c < "$work/page.json") bytes, 50 issues; output identical to node's: $same"

# glibc hands freed heap back to the kernel between passes by default, so each pass faults its
# pages in again; a long-running process keeps them with M_TOP_PAD (here its environment
# form). Both figures are shown; Node's heap stays mapped either way.
ravelin=$("$bin" "$work/page.json")
padded=$(MALLOC_TOP_PAD_=16777216 "$bin" "$work/page.json")
node=$(node "$here/records_bench.mjs" "$work/page.json")
ratio() { awk -v r="$1" -v n="$2" 'BEGIN { printf "%.2f", r / n }'; }
echo "node: $node MB/CPU-s"
echo "ravelin, glibc default: $ravelin MB/CPU-s, ratio $(ratio "$ravelin" "$node")"
echo "ravelin, 16 MiB top pad: $padded MB/CPU-s, ratio $(ratio "$padded" "$node")"
