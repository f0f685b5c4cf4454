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
# Each figure is the best of kRounds runs, the runs of all figures interleaved, so that a burst
# of other work on the machine lowers no one figure alone.
kRounds=3
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b > a) ? b : a }'; }
node=""; main_plain=""; main_padded=""; worker_plain=""; worker_padded=""
round=0
while [ "$round" -lt "$kRounds" ]; do
  node=$(best "$node" "$(node "$here/records_bench.mjs" "$work/page.json")")
  main_plain=$(best "$main_plain" "$("$bin" "$work/page.json")")
  main_padded=$(best "$main_padded" "$("$bin" "$work/page.json" --top-pad)")
  worker_plain=$(best "$worker_plain" "$("$bin" "$work/page.json" --thread)")
  worker_padded=$(best "$worker_padded" "$("$bin" "$work/page.json" --top-pad --thread)")
  round=$((round + 1))
done
ratio() { awk -v r="$1" -v n="$2" 'BEGIN { printf "%.2f", r / n }'; }
line() {  # label, figure, options of the --stats run
  label=$1; figure=$2; shift 2
  printf '%-58s %7s MB/CPU-s, ratio %s; %s\n' "$label" "$figure" "$(ratio "$figure" "$node")" \
    "$("$bin" "$work/page.json" --stats "$@")"
}
echo "best of $kRounds interleaved runs each, MB of input per CPU-second"
printf '%-58s %7s MB/CPU-s\n' "node, JSON.stringify(JSON.parse(text), null, 2):" "$node"
line "ravelin, main thread, glibc defaults:" "$main_plain"
line "ravelin, main thread, mallopt(M_TOP_PAD, 16 MiB):" "$main_padded" --top-pad
line "ravelin, worker thread, glibc defaults:" "$worker_plain" --thread
line "ravelin, worker thread, mallopt(M_TOP_PAD, 16 MiB):" "$worker_padded" --top-pad --thread
