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

# glibc hands the free top of its heap back to the kernel once it passes a threshold, and a pass
# frees all it took, so by default each pass faults its pages in again. The server is meant to
# keep them with mallopt(M_TOP_PAD, 16 MiB); both figures are shown, on the main thread and on a
# second thread (its own arena), as the server's workers run. Node's heap stays mapped either way.
node=$(node "$here/records_bench.mjs" "$work/page.json")
ratio() { awk -v r="$1" -v n="$2" 'BEGIN { printf "%.2f", r / n }'; }
printf '%-58s %7s MB/CPU-s\n' "node, JSON.stringify(JSON.parse(text), null, 2):" "$node"
for where in main worker; do
  flag=""; [ "$where" = worker ] && flag=--thread
  plain=$("$bin" "$work/page.json" $flag)
  padded=$("$bin" "$work/page.json" --top-pad $flag)
  printf '%-58s %7s MB/CPU-s, ratio %s; %s\n' \
    "ravelin, $where thread, glibc defaults:" "$plain" "$(ratio "$plain" "$node")" \
    "$("$bin" "$work/page.json" --stats $flag)"
  printf '%-58s %7s MB/CPU-s, ratio %s; %s\n' \
    "ravelin, $where thread, mallopt(M_TOP_PAD, 16 MiB):" "$padded" "$(ratio "$padded" "$node")" \
    "$("$bin" "$work/page.json" --stats --top-pad $flag)"
done
