#!/usr/bin/env bash
# The console under load from strangers, measured on an installed zovserver:
# (a) its resident memory idle, after a burst of 10 and of 30 parallel
#     unauthenticated logins that each send a 64 MiB body, and its peak, as
#     ratios against the idle figure;
# (b) the time of a login from 127.0.0.1 while 600 silent connections from
#     127.0.0.2 are held open, against the same login without them (best of
#     RUNS each), as a ratio;
# (c) a crowd of CROWD (5000) slow TLS connections from 50 addresses
#     (127.0.0.2 to 127.0.0.51) that never finish a request head (each
#     trickles a header line every 4 s and comes back when cut): a login from
#     127.0.0.1 and the console's resident memory while it is held, and a
#     command straight to a zovagent under the same crowd, against the quiet
#     login, the idle memory and the quiet command (best of RUNS each), as
#     ratios. The cap of one address is raised to 100 for this run, so that
#     the whole crowd is held. Also the console's resident memory per held
#     connection, and 10 s after the crowd has left against before it;
# (c') the same crowd held by nginx (one worker, same certificate): its
#     memory per held connection, and the console's against it as a ratio;
# (d) its resident memory while 30 parallel 64 MiB bodies come from a
#     signed-in user, while 30 parallel 63 MiB bodies come to the task push
#     route with an agent's token (the one route that takes that much), and
#     while 30 real pushes come at once whose small gzip bodies inflate to
#     63 MiB of text each: peak and after, as ratios against idle, and each
#     peak above idle against the body budget;
# (e) wrong guesses answered per second with 4 addresses x 250 connections
#     for 20 s at the console's login, the zovagent's passphrase and a zovnet
#     daemon's passphrase, and the console's figure with the throttle off
#     (refusal_delay_ms=0, a console of its own) as the baseline. A guess
#     whose turn is more than 30 s ahead is answered at once, unchecked, so
#     these are answers, not checks: (f) measures the pace of the checks;
# (f) the time a right secret hidden among 600 wrong guesses from 200 fresh
#     addresses takes to get in, against the number of guesses checked
#     before it (bench/hidden_secret_bench.sh, one run each).
# Needs 127.0.0.2 to 127.0.0.51 on the loopback (Linux routes all of 127/8
# there), python3 and nginx (ZOV_BENCH_DEPS=1 bash scripts/install-deps.sh).
# Usage: bench/console_load_bench.sh [runs (5)]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
build=${BUILD_DIR:-$root/build}
runs=${1:-5}
crowd=${CROWD:-5000}
# The crowd's connections are descriptors of the script's children too.
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
server_pid=""
flood_pid=""
agent_pid=""
crowd_pid=""
others=()
cleanup() {
  [ -n "$crowd_pid" ] && kill "$crowd_pid" 2>/dev/null && wait "$crowd_pid" 2>/dev/null || true
  [ -n "$flood_pid" ] && kill "$flood_pid" 2>/dev/null && wait "$flood_pid" 2>/dev/null || true
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  for pid in "${others[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
install_bench_programs "$root" "$build" "$work"

console="$work/inst/zovserver"
password="Bench pw 1"
start_bench_console "$console" "$work" "$password" "$work/server.out" debug=1 max_connections_per_address=100
server_pid=$console_pid
port=$console_port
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

# (c) a crowd of slow strangers
# Holds $crowd TLS connections to port $1 from 127.0.0.2 to 127.0.0.51, each
# inside a request head that never ends; prints "crowd up N" once nearly all
# are held.
start_crowd() {
  python3 - "$1" "$crowd" "$work/ca.pem" >"$work/crowd.out" 2>&1 <<'PY' &
import asyncio, ssl, sys
port, count, ca = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
context = ssl.create_default_context(cafile=ca)
context.check_hostname = False
held = set()

async def stranger(i):
    source = "127.0.0.%d" % (2 + i % 50)
    while True:
        try:
            reader, writer = await asyncio.open_connection(
                "127.0.0.1", port, ssl=context, local_addr=(source, 0), server_hostname="localhost")
            writer.write(b"POST /api/login HTTP/1.1\r\nHost: x\r\n")
            await writer.drain()
            held.add(i)
            while True:
                await asyncio.sleep(4)
                writer.write(b"X-Slow: 1\r\n")
                await writer.drain()
        except Exception:
            held.discard(i)
            await asyncio.sleep(0.5)

async def main():
    tasks = []
    for i in range(count):
        tasks.append(asyncio.create_task(stranger(i)))
        if i % 100 == 99:
            await asyncio.sleep(0.05)
    reported = False
    while True:
        await asyncio.sleep(1)
        if not reported and len(held) >= count * 0.95:
            print("crowd up %d" % len(held), flush=True)
            reported = True

asyncio.run(main())
PY
  crowd_pid=$!
  for _ in $(seq 1200); do grep -q "crowd up" "$work/crowd.out" 2>/dev/null && return 0; sleep 0.1; done
  echo "the crowd did not come up:"; cat "$work/crowd.out"; return 1
}
stop_crowd() {
  kill "$crowd_pid" 2>/dev/null && wait "$crowd_pid" 2>/dev/null || true
  crowd_pid=""
}

start_agent() {
  local agent="$work/inst/zovagent"
  write_bench_conf "$agent/conf/zovagent.conf" "$work" debug=1 passphrase=bench-agent-pass \
    max_connections_per_address=100
  (cd "$agent" && exec ./zovagent -d start -i >"$work/agent.out" 2>&1) &
  agent_pid=$!
  agent_port=$(bound_port "$agent/log/zovagent.log")
  [ -n "$agent_port" ] || { echo "zovagent did not start:"; cat "$work/agent.out"; exit 1; }
}
agent_command() {
  curl -sS --cacert "$work/ca.pem" --max-time 30 -o /dev/null -w '%{time_total}\n' -X POST \
    -H 'X-zovagent-command: get-host-info' -H 'X-zovagent-passphrase: bench-agent-pass' \
    "https://127.0.0.1:$agent_port/api/run/"
}
best_agent_command() {
  for _ in $(seq "$runs"); do agent_command; done | sort -g | head -1
}

crowd_figures() {
  kill "$flood_pid" 2>/dev/null && wait "$flood_pid" 2>/dev/null || true
  flood_pid=""
  start_agent
  agent_command >/dev/null
  local quiet_login quiet_command crowded_login crowded_rss crowded_command up
  quiet_login=$(best_login)
  quiet_command=$(best_agent_command)
  local before_crowd after_crowd
  before_crowd=$(rss_kib)
  start_crowd "$port"
  up=$(grep -o 'crowd up [0-9]*' "$work/crowd.out" | awk '{print $3}')
  crowded_login=$(best_login)
  crowded_rss=$(rss_kib)
  stop_crowd
  sleep 10
  after_crowd=$(rss_kib)
  console_per_connection=$(awk -v a="$crowded_rss" -v b="$before_crowd" -v n="$up" 'BEGIN { printf "%.1f", (a - b) / n }')
  start_crowd "$agent_port"
  crowded_command=$(best_agent_command)
  stop_crowd
  echo "crowd of $crowd slow connections from 50 addresses ($up held when measured):"
  echo "  login ${quiet_login} s quiet, ${crowded_login} s in the crowd: $(ratio "$crowded_login" "$quiet_login") x"
  echo "  agent command ${quiet_command} s quiet, ${crowded_command} s in the crowd: $(ratio "$crowded_command" "$quiet_command") x"
  echo "  console RSS ${idle} KiB idle (before the logins of (a)), ${crowded_rss} KiB in the crowd: $(ratio "$crowded_rss" "$idle") x"
  echo "  console RSS ${before_crowd} KiB before the crowd, ${after_crowd} KiB 10 s after it left:" \
    "$(ratio "$after_crowd" "$before_crowd") x (goal: at most 2 x, or before + 32 MiB)"
  echo "  console: ${console_per_connection} KiB per held connection"
  echo "  load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
}
crowd_figures

# (c') the same crowd held by nginx (one worker, TLS with the same
# certificate), side by side: resident memory per held connection.
nginx_figures() {
  local dir="$work/nginx" nginx_port master worker before held up per
  mkdir -p "$dir/logs"
  nginx_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$dir/nginx.conf" <<NGINX
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 20000; }
http {
  access_log off;
  client_body_temp_path $dir/body; proxy_temp_path $dir/proxy; fastcgi_temp_path $dir/fcgi;
  uwsgi_temp_path $dir/uwsgi; scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    location / { return 200 "ok"; }
  }
}
NGINX
  nginx -p "$dir" -c "$dir/nginx.conf" 2>"$dir/out" &
  master=$!
  others+=("$master")
  for _ in $(seq 100); do worker=$(pgrep -P "$master" | head -1 || true); [ -n "$worker" ] && break; sleep 0.1; done
  [ -n "$worker" ] || { echo "nginx did not start:"; cat "$dir/out"; return 0; }
  sleep 1
  before=$(awk '/^VmRSS:/ {print $2}' "/proc/$worker/status")
  start_crowd "$nginx_port"
  up=$(grep -o 'crowd up [0-9]*' "$work/crowd.out" | awk '{print $3}')
  held=$(awk '/^VmRSS:/ {print $2}' "/proc/$worker/status")
  stop_crowd
  per=$(awk -v a="$held" -v b="$before" -v n="$up" 'BEGIN { printf "%.1f", (a - b) / n }')
  echo "nginx (one worker) under the same crowd ($up held): ${before} KiB before, ${held} KiB held: ${per} KiB per connection"
  echo "  console per held connection against nginx: $(ratio "$console_per_connection" "$per") x (goal: at most 2 x)"
  kill "$master" 2>/dev/null && wait "$master" 2>/dev/null || true
}
nginx_figures

load="python3 $root/bench/guess_load.py"

# (d) large bodies from those who have signed in
cookie_of() {   # the session cookie of an admin login
  curl -sS --cacert "$work/ca.pem" -D - -o /dev/null --data-urlencode login=admin \
    --data-urlencode "password=$password" "$url/api/login" | sed -n 's/^Set-Cookie: session_id=\([0-9]*\);.*/\1/p'
}
admin=$(cookie_of)
$load agent "$work/stand-in.port" "$work/server.pem" "$work/server.key" "$work/stand-in.token" &
others+=($!)
for _ in $(seq 100); do [ -s "$work/stand-in.port" ] && break; sleep 0.1; done
curl -sS --cacert "$work/ca.pem" -o /dev/null -b "session_id=$admin" --data operation=new \
  --data host=127.0.0.1 --data "port=$(cat "$work/stand-in.port")" --data os=linux --data passphrase=stand-in \
  --data userids= "$url/api/agent"
curl -sS --cacert "$work/ca.pem" -o /dev/null -b "session_id=$admin" -X POST "$url/api/launch-updates"
agent_token=$(cat "$work/stand-in.token")
# The budget these bodies are held to: the default, as the bench sets none.
budget_kib=$((256 * 1024))
agent_id=$(curl -sS --cacert "$work/ca.pem" -b "session_id=$admin" -X POST "$url/api/list-agents" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["data"][0]["id"])')
memory_burst() {   # label guess_load mode and arguments: the console's memory around them
  local label=$1 before peak after result
  shift
  before=$(rss_kib)
  echo 5 >"/proc/$server_pid/clear_refs"   # the peak from here on
  # Bodies that are cut off make the client's TLS layer warn on every
  # later write; only the counts matter here.
  result=$($load "$@" 2>/dev/null)
  peak=$(peak_kib)
  sleep 2
  after=$(rss_kib)
  echo "$label: $result; RSS before ${before} KiB, peak ${peak} KiB ($(ratio "$peak" "$idle") x idle)," \
    "after ${after} KiB ($(ratio "$after" "$idle") x idle)"
  echo "  peak RSS above idle against the body budget of ${budget_kib} KiB:" \
    "$(ratio "$((peak - idle))" "$budget_kib") x (goal: at most 1.5 x)"
}
memory_burst "signed-in user, /api/get-version: 30 x 64 MiB bodies" \
  bodies "$port" "$work/ca.pem" "$admin" /api/get-version padding 64 30
memory_burst "agent token, /api/tasks: 30 x 63 MiB bodies" \
  bodies "$port" "$work/ca.pem" "$agent_token" /api/tasks gztasks 63 30
memory_burst "agent token, /api/tasks: 30 pushes of 63 MiB of text each" \
  pushes "$port" "$work/ca.pem" "$agent_token" "$agent_id" 63 30

# (e) guesses per second
guesses() {   # program port secret
  $load guess "$1" "$2" "$work/ca.pem" 20 4 250 "$3"
}
console_rate=$(guesses console "$port" "$password")

# The baseline: a console of its own with the throttle off.
base="$work/baseline"
mkdir -p "$base"
cp "$console/zovserver" "$base/"
start_bench_console "$base" "$work" "$password" "$base/out" debug=1 max_connections_per_address=100 \
  refusal_delay_ms=0
others+=("$console_pid")
baseline_port=$console_port
baseline_rate=$(guesses console "$baseline_port" "$password")

agent_rate=$(guesses agent "$agent_port" bench-agent-pass)

net_dir="$work/inst/zovnet"
write_bench_conf "$net_dir/conf/zovnetd.conf" "$work" passphrase=bench-net-pass
(cd "$net_dir" && exec ./zovnet -i -d start >"$work/net.out" 2>&1) &
others+=($!)
net_port=$(bound_port "$net_dir/log/zovnetd.log")
net_rate=$(guesses zovnet "$net_port" bench-net-pass)

rate_line() {   # label "rate counts"
  local rate=${2%% *}
  echo "$1: ${rate} wrong guesses answered a second, checked or refused unchecked; ${2#* }"
}
rate_line "console login, throttle off (baseline)" "$baseline_rate"
rate_line "console login" "$console_rate"
echo "console: $(ratio "${baseline_rate%% *}" "${console_rate%% *}") x fewer answers than with the throttle off" \
  "(the checks a second are what (f) shows)"
rate_line "zovagent passphrase" "$agent_rate"
rate_line "zovnet passphrase" "$net_rate"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"

# (f) a right secret hidden among guesses from many addresses
bash "$root/bench/hidden_secret_bench.sh" 1
