#!/usr/bin/env bash
# Where the instructions of a stateless get_issue over HTTP go, per call: `ravelin serve` runs
# under callgrind against a fake Forgejo (nginx serving the issue as a static file, an
# application login in keys.json as a user's server has), CALLS sequential calls on one
# kept-alive connection are counted after a warm-up, and the inclusive costs are grouped by
# function family (HTTP parsing, JSON-RPC, bearer check, keys.json, curl, records, writing the
# answer, ...). Families nest (a tool call holds the forge GET, which holds curl), so each
# family's figure is its outermost function's inclusive cost, not a share of a sum. Instructions
# only, user space only: the kernel's part of a call (system calls, wake-ups) is not in them.
# The same script measures any version of the code, so runs before and after a change compare.
# Usage: bench/profile_get_issue.sh RAVELIN [CALLS]   (default 2000; needs valgrind, nginx, curl)
# Environment: CALL=tools/list measures a stateless tools/list instead (no forge, no keys.json).
# Environment: KEEP=DIR keeps the callgrind output and the annotated listing in DIR.
set -euo pipefail
ravelin=$(realpath "$1")
calls=${2:-2000}
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "${KEEP:-}" ]; then mkdir -p "$KEEP" && cp "$scratch"/callgrind.* "$KEEP"/ 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {  # PORT: until something accepts (valgrind starts slowly)
  for _ in $(seq 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing accepts on port $1" >&2
  return 1
}

issue_path=/api/v1/repos/octo/hello-world/issues/7
forge_port=$(free_port)
mkdir -p "$scratch/forge/root${issue_path%/*}" "$scratch/home/.local/share/tackle"
cp "$root/tests/data/forge/issue.json" "$scratch/forge/root$issue_path"
{
  [ "$(id -u)" -eq 0 ] && echo "user root;"
  cat <<EOF
daemon off;
worker_processes 1;
pid $scratch/forge/nginx.pid;
error_log $scratch/forge/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $scratch/forge/body;
  proxy_temp_path $scratch/forge/proxy;
  fastcgi_temp_path $scratch/forge/fastcgi;
  uwsgi_temp_path $scratch/forge/uwsgi;
  scgi_temp_path $scratch/forge/scgi;
  server {
    listen 127.0.0.1:$forge_port;
    root $scratch/forge/root;
    default_type application/json;
    keepalive_requests 1000000;
  }
}
EOF
} >"$scratch/forge/nginx.conf"
"${RAVELIN_NGINX:-/usr/sbin/nginx}" -p "$scratch/forge" -c "$scratch/forge/nginx.conf" \
  -e "$scratch/forge/error.log" &
pids+=($!)
wait_port "$forge_port"
printf '{"hosts": {"127.0.0.1:%s": {"type": "Application", "name": "bench", "token": "app-token"}}}' \
  "$forge_port" >"$scratch/home/.local/share/tackle/keys.json"

token=bench-token-0123456789abcdef
port=$(free_port)
serve() {  # [WRAPPER...]: ravelin serve over HTTP on $port, in the background; sets $server
  HOME=$scratch/home FORGEJO_HOST=http://127.0.0.1:$forge_port MCP_HTTP_TOKEN=$token \
    MCP_TRANSPORT=http MCP_HTTP_ADDR=127.0.0.1:$port NO_COLOR=1 \
    "$@" "$ravelin" serve 2>>"$scratch/server.log" &
  server=$!
  pids+=("$server")
  wait_port "$port"
}
stop() {
  kill -TERM "$server"
  wait "$server" || true
  pids=("${pids[@]:0:1}")
}
cpu_ticks() {  # user and system clock ticks of $server so far
  sed 's/.*) //' "/proc/$server/stat" | cut -d' ' -f12,13
}

meta='"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}'
if [ "${CALL:-get_issue}" = tools/list ]; then
  call=tools/list
  body='{"jsonrpc":"2.0","id":1,"method":"tools/list","params":{'"$meta"'}}'
  call_headers=(-H "Mcp-Method: tools/list")
  answered='"tools":['
else
  call=get_issue
  body='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_issue","arguments":{"owner":"octo","repo":"hello-world","index":7},'"$meta"'}}'
  call_headers=(-H "Mcp-Method: tools/call" -H "Mcp-Name: get_issue")
  answered='"isError":false'
fi
config() {  # N: curl's config for N calls on one kept-alive connection
  local i
  for ((i = 0; i < $1; i++)); do
    printf 'url = "http://127.0.0.1:%s/mcp"\noutput = "%s/answer"\n' "$port" "$scratch"
  done
}
printf '%s' "$body" >"$scratch/body.json"
headers=(-H "Authorization: Bearer $token" -H "Content-Type: application/json"
  -H "Accept: application/json, text/event-stream" -H "MCP-Protocol-Version: 2026-07-28"
  "${call_headers[@]}")
echo "stateless $call over HTTP, $calls sequential calls on one connection after 50 to warm;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) processors, shared with other work)"
calls_of() {  # N
  config "$1" >"$scratch/curl.cfg"
  curl -sS -f "${headers[@]}" --data-binary "@$scratch/body.json" -K "$scratch/curl.cfg"
  grep -qF "$answered" "$scratch/answer" ||
    { echo "$call failed: $(head -c 300 "$scratch/answer")" >&2; return 1; }
}
# Natively first: CPU per call, user and system (the kernel's part, which callgrind leaves out).
serve
calls_of 50
read -r user0 sys0 < <(cpu_ticks)
start=$(date +%s.%N)
calls_of "$calls"
read -r user1 sys1 < <(cpu_ticks)
end=$(date +%s.%N)
stop
python3 - "$calls" "$user0" "$sys0" "$user1" "$sys1" "$start" "$end" "$(getconf CLK_TCK)" \
  "$scratch/user_us" <<'PY'
import sys
calls, u0, s0, u1, s1 = (int(x) for x in sys.argv[1:6])
start, end, tick = float(sys.argv[6]), float(sys.argv[7]), int(sys.argv[8])
us = lambda t: t * 1e6 / tick / calls
print(f"natively, sequential on one connection: {calls / (end - start):,.0f} calls/s; server CPU "
      f"per call {us(u1 - u0 + s1 - s0):.1f} us (user {us(u1 - u0):.1f}, system {us(s1 - s0):.1f})")
open(sys.argv[9], "w").write(f"{us(u1 - u0):.3f}")
PY

serve valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$scratch/callgrind.out"
calls_of 50  # warm: lazy binding, the first arenas, the kept forge connection
callgrind_control -i on "$server" >/dev/null
calls_of "$calls"
callgrind_control -i off "$server" >/dev/null
stop

callgrind_annotate --inclusive=yes --threshold=100 "$scratch/callgrind.out" \
  >"$scratch/callgrind.annotated"
echo "callgrind, the same calls: instruction counts do not depend on the machine's load"
python3 "$root/bench/profile_families.py" "$scratch/callgrind.out" "$calls" "$(cat "$scratch/user_us")"
