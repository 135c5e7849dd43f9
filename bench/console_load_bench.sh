#!/usr/bin/env bash
# The console under load from strangers, measured on an installed zovserver:
# (a) its resident memory idle, after a burst of 10 and of 30 parallel
#     unauthenticated logins that each send a 64 MiB body, and its peak, as
#     ratios against the idle figure;
# (b) the time of a login from 127.0.0.1 while 600 silent connections from
#     127.0.0.2 are held open, against the same login without them (best of
#     RUNS each), as a ratio.
# Needs 127.0.0.2 on the loopback (Linux routes all of 127/8 there).
# Usage: bench/console_load_bench.sh [runs (5)]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
build=${BUILD_DIR:-$root/build}
runs=${1:-5}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target zovserver >/dev/null

work=$(mktemp -d)
server_pid=""
flood_pid=""
cleanup() {
  [ -n "$flood_pid" ] && kill "$flood_pid" 2>/dev/null && wait "$flood_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Throw-away TLS material: a CA and a certificate for 127.0.0.1.
make_bench_certs "$work"

cmake --install "$build" --prefix "$work/inst" >/dev/null
console="$work/inst/zovserver"
password="Bench pw 1"
cat >"$console/conf/zovserver.conf" <<EOF
[general]
listener_address=127.0.0.1
listener_port=0
cert=$work/server.pem
prikey=$work/server.key
ca=$work/ca.pem
debug=1
EOF
(cd "$console" && ./zovserver -x "$password" >/dev/null)
(cd "$console" && exec ./zovserver -d start -i >"$work/server.out" 2>&1) &
server_pid=$!

# Told port 0, the console logs the address it bound.
port=""
for _ in $(seq 300); do
  port=$(sed -n 's/.*Listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$console/log/zovserver.log" 2>/dev/null | head -1 || true)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "zovserver did not start:"; cat "$work/server.out"; exit 1; }
url="https://127.0.0.1:$port"

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status"; }
peak_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$server_pid/status"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

login() {
  curl -sS --cacert "$work/ca.pem" --max-time 30 -o /dev/null -w '%{time_total}\n' \
    --data-urlencode login=admin --data-urlencode "password=$password" "$url/api/login"
}
best_login() {
  for _ in $(seq "$runs"); do login; done | sort -g | head -1
}

# (a) memory
login >/dev/null   # the first login's allocations count as idle
idle=$(rss_kib)
head -c $((64 * 1024 * 1024)) /dev/urandom >"$work/body"
burst() {
  local pids=()
  for _ in $(seq "$1"); do
    curl -sS --cacert "$work/ca.pem" --max-time 60 -o /dev/null \
      -H 'Content-Type: application/x-www-form-urlencoded' \
      --data-binary @"$work/body" "$url/api/login" 2>/dev/null &
    pids+=($!)
  done
  # Only the logins: the console runs in the background too.
  wait "${pids[@]}" || true
}
burst 10
after10=$(rss_kib)
burst 30
after30=$(rss_kib)
peak=$(peak_kib)
echo "RSS idle ${idle} KiB; after 10 x 64 MiB logins ${after10} KiB ($(ratio "$after10" "$idle") x idle);" \
  "after 30 more ${after30} KiB ($(ratio "$after30" "$idle") x idle); peak ${peak} KiB ($(ratio "$peak" "$idle") x idle)"

# (b) a login during a slow-client flood
quiet=$(best_login)
python3 - "$port" >"$work/flood.out" 2>&1 <<'EOF' &
import socket, sys, time
port = int(sys.argv[1])
held = []
for _ in range(600):
    s = socket.socket()
    s.bind(("127.0.0.2", 0))
    try:
        s.connect(("127.0.0.1", port))
    except OSError:
        pass
    held.append(s)
print("flood up", flush=True)
time.sleep(600)
EOF
flood_pid=$!
for _ in $(seq 300); do grep -q "flood up" "$work/flood.out" 2>/dev/null && break; sleep 0.1; done
flooded=$(best_login)
echo "login ${quiet} s quiet, ${flooded} s with 600 silent connections from 127.0.0.2:" \
  "$(ratio "$flooded" "$quiet") x (best of $runs each)"
