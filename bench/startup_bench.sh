#!/usr/bin/env bash
# Whole-process figures for `ravelin serve` over stdio, each printed beside floors measured in the
# same run (never pass/fail on time):
#   1. cold start: spawn to the `initialize` answer, median of RUNS runs, beside /bin/true (spawn
#      to exit) and a floor program that loads the same shared libraries and echoes one answer;
#   2. resident memory (VmRSS, VmHWM) after `initialize` and `tools/list`;
#   3. pipelined `tools/list`: REQUESTS requests written by a feeder over one connection,
#      responses counted, beside `cat` passing the same lines through, and beside the best
#      figure recorded on this machine (within this run's spread between rounds of it).
# Usage: startup_bench.sh RAVELIN FLOOR   (environment: RUNS, default 31; REQUESTS, default 100000)
set -euo pipefail
ravelin=$(realpath "$1")
floor=$(realpath "$2")

needed() { readelf -d "$1" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | sort | tr '\n' ' '; }
echo "shared libraries of ravelin: $(needed "$ravelin")"
echo "shared libraries of floor:   $(needed "$floor")"
if [ "$(needed "$ravelin")" != "$(needed "$floor")" ]; then
  echo "warning: the floor does not load the same libraries as ravelin; the start-up ratio is off" >&2
fi
echo "cpus: $(nproc); load average: $(cut -d' ' -f1-3 /proc/loadavg)"

exec python3 - "$ravelin" "$floor" <<'PY'
import os, statistics, subprocess, sys, threading, time

ravelin, floor = sys.argv[1], sys.argv[2]
RUNS = int(os.environ.get("RUNS", "31"))
REQUESTS = int(os.environ.get("REQUESTS", "100000"))
TARGET_START_RATIO = 1.2
TARGET_RSS_KB = 9.5 * 1024
TARGET_RATE = 50000
# The best pipelined figure recorded on this machine (requests/s, a quiet run): a run is within
# reach of it when its best round, or its median plus its own spread between rounds, gets there.
BEST_PIPELINED = 248432

env = dict(os.environ, FORGEJO_HOST="http://127.0.0.1:9/", NO_COLOR="1")
env.pop("RAVELIN_LOG", None)
INIT = (b'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",'
        b'"capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}\n')
INITIALIZED = b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n'
PIPE, NULL = subprocess.PIPE, subprocess.DEVNULL


def to_first_answer(argv):
    start = time.perf_counter()
    p = subprocess.Popen(argv, stdin=PIPE, stdout=PIPE, stderr=NULL, env=env)
    p.stdin.write(INIT)
    p.stdin.flush()
    line = p.stdout.readline()
    elapsed = time.perf_counter() - start
    p.stdin.close()
    p.wait()
    if not line.startswith(b'{"jsonrpc":"2.0","id":1,"result"'):
        sys.exit(f"unexpected answer from {argv[0]}: {line[:200]!r}")
    return elapsed


def to_exit(argv):
    start = time.perf_counter()
    subprocess.run(argv, stdin=NULL, stdout=NULL, stderr=NULL, env=env, check=True)
    return time.perf_counter() - start


# Interleaved rounds, so that load from elsewhere on the machine falls on all three alike.
true_t, floor_t, ravelin_t = [], [], []
for _ in range(RUNS):
    true_t.append(to_exit(["/bin/true"]))
    floor_t.append(to_first_answer([floor]))
    ravelin_t.append(to_first_answer([ravelin, "serve"]))
t, f, r = (statistics.median(x) * 1000 for x in (true_t, floor_t, ravelin_t))
print(f"\ncold start to the initialize answer, median of {RUNS} interleaved runs")
print(f"  /bin/true (spawn to exit)           {t:8.2f} ms")
print(f"  floor (same libraries, one answer)  {f:8.2f} ms")
print(f"  ravelin serve                       {r:8.2f} ms   {r / f:5.2f}x the floor "
      f"(target <= {TARGET_START_RATIO}x: {'met' if r / f <= TARGET_START_RATIO else 'missed'})   {r / t:5.2f}x /bin/true")


def memory(argv, lines, answers):
    p = subprocess.Popen(argv, stdin=PIPE, stdout=PIPE, stderr=NULL, env=env)
    p.stdin.write(lines)
    p.stdin.flush()
    for _ in range(answers):
        p.stdout.readline()
    status = open(f"/proc/{p.pid}/status").read().splitlines()
    parts = resident_parts(p.pid, os.path.realpath(argv[0]))
    p.stdin.close()
    p.stdout.read()
    p.wait()
    figures = {k: int(v.split()[0]) for k, v in (l.split(":", 1) for l in status)
               if k in ("VmRSS", "VmHWM")}
    figures.update(parts)
    return figures


# Resident kB by where it lies: the executable's own file, anonymous memory (heaps, stacks,
# relocated data of every library), and the shared libraries' files.
def resident_parts(pid, executable):
    parts = {"own": 0, "anon": 0, "libraries": 0}
    where = None
    for line in open(f"/proc/{pid}/smaps"):
        fields = line.split()
        if not fields[0].endswith(":"):
            path = fields[5] if len(fields) > 5 else ""
            where = "own" if path == executable else "libraries" if path.startswith("/") else "anon"
        elif fields[0] == "Rss:":
            parts[where] += int(fields[1])
        elif fields[0] == "Anonymous:" and where != "anon":
            # Private pages written to (relocated data) count as anonymous, not as the file.
            parts[where] -= int(fields[1])
            parts["anon"] += int(fields[1])
    return parts


tools_list = b'{"jsonrpc":"2.0","id":2,"method":"tools/list"}\n'
mr = memory([ravelin, "serve"], INIT + INITIALIZED + tools_list, 2)
mf = memory([floor], INIT, 1)
print("\nresident memory after initialize + tools/list (kB: the executable's own file, anonymous, "
      "the libraries' files)")
for name, m in (("floor", mf), ("ravelin serve", mr)):
    print(f"  {name:<36}VmRSS {m['VmRSS'] / 1024:6.2f} MB   VmHWM {m['VmHWM'] / 1024:6.2f} MB   "
          f"own {m['own']:5d}  anon {m['anon']:5d}  libraries {m['libraries']:5d}"
          + (f"   (target <= {TARGET_RSS_KB / 1024:.1f} MB: "
             f"{'met' if m['VmRSS'] <= TARGET_RSS_KB else 'missed'})" if m is mr else ""))


def pipelined(argv, payload, expected):
    p = subprocess.Popen(argv, stdin=PIPE, stdout=PIPE, stderr=NULL, env=env, bufsize=0)

    def feed():
        view = memoryview(payload)
        for i in range(0, len(view), 1 << 16):
            p.stdin.write(view[i:i + (1 << 16)])
        p.stdin.close()

    start = time.perf_counter()
    feeder = threading.Thread(target=feed)
    feeder.start()
    count, elapsed = 0, None
    while True:
        chunk = p.stdout.read(1 << 20)
        if not chunk:
            break
        count += chunk.count(b"\n")
        if count >= expected and elapsed is None:
            elapsed = time.perf_counter() - start
    if elapsed is None:
        elapsed = time.perf_counter() - start
    feeder.join()
    p.wait()
    return count, elapsed


lines = [INIT, INITIALIZED] + [b'{"jsonrpc":"2.0","id":%d,"method":"tools/list"}\n' % (i + 2)
                                for i in range(REQUESTS)]
payload = b"".join(lines)
# Rounds alternate between cat and ravelin; each side's median round is printed, so a burst
# of outside load on this shared machine hits both alike.
ROUNDS = 5
cat_rounds, rv_rounds = [], []
for _ in range(ROUNDS):
    cat_rounds.append(pipelined(["cat"], payload, len(lines)))
    rv_rounds.append(pipelined([ravelin, "serve"], payload, REQUESTS + 1))
cat_count, cat_s = sorted(cat_rounds, key=lambda r: r[1])[ROUNDS // 2]
rv_count, rv_s = sorted(rv_rounds, key=lambda r: r[1])[ROUNDS // 2]
print(f"\npipelined tools/list, {REQUESTS} requests over one stdio connection, median of {ROUNDS} rounds")
print(f"  cat (lines passed through)          {cat_count:7d} lines     {cat_count / cat_s:12,.0f} lines/s")
print(f"  ravelin serve                       {rv_count - 1:7d} responses {(rv_count - 1) / rv_s:12,.0f} requests/s"
      f"   (target >= {TARGET_RATE:,}/s: {'met' if (rv_count - 1) / rv_s >= TARGET_RATE else 'missed'})"
      f"   {((rv_count - 1) / rv_s) / (cat_count / cat_s):.3f}x cat")
rates = sorted(REQUESTS / r[1] for r in rv_rounds)
median_rate, spread = rates[ROUNDS // 2], rates[-1] - rates[0]
print(f"  pipelined rounds from {rates[0]:,.0f} to {rates[-1]:,.0f} requests/s (spread {spread:,.0f}); "
      f"median {median_rate / BEST_PIPELINED:.3f}x the best recorded {BEST_PIPELINED:,} "
      f"(target: within the spread of it: {'met' if median_rate + spread >= BEST_PIPELINED else 'missed'})")
if rv_count != REQUESTS + 1:
    print(f"  note: {REQUESTS + 1 - rv_count} answers missing")
PY
