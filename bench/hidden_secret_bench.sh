#!/usr/bin/env bash
# A right secret hidden among wrong guesses from many fresh addresses: for
# the console's login, the zovagent's passphrase and a zovnet daemon's
# passphrase, GUESSES (600) wrong guesses from GUESSES/3 fresh loopback
# addresses (127.1.x.y) start together with the right one from one more
# address at a random place among them; a guess refused unchecked is sent
# again 3 s later. Prints, per run, the seconds until the right one was
# accepted, the wrong guesses checked before it, and the seconds against the
# goal of one for every 6 guesses ahead (the ratio must be at least 1).
# Needs python3; Linux routes all of 127/8 to the loopback.
# Usage: bench/hidden_secret_bench.sh [runs (2)]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
build=${BUILD_DIR:-$root/build}
runs=${1:-2}
guesses=${GUESSES:-600}
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
install_bench_programs "$root" "$build" "$work"

password="Bench pw 1"
start_bench_console "$work/inst/zovserver" "$work" "$password" "$work/server.out" debug=1 \
  max_connections_per_address=100
pids+=("$console_pid")

agent="$work/inst/zovagent"
write_bench_conf "$agent/conf/zovagent.conf" "$work" debug=1 passphrase=bench-agent-pass \
  max_connections_per_address=100
(cd "$agent" && exec ./zovagent -d start -i >"$work/agent.out" 2>&1) &
pids+=($!)
agent_port=$(bound_port "$agent/log/zovagent.log")

net_dir="$work/inst/zovnet"
write_bench_conf "$net_dir/conf/zovnetd.conf" "$work" passphrase=bench-net-pass
(cd "$net_dir" && exec ./zovnet -i -d start >"$work/net.out" 2>&1) &
pids+=($!)
net_port=$(bound_port "$net_dir/log/zovnetd.log")
[ -n "$agent_port" ] && [ -n "$net_port" ] || {
  echo "a program did not start:"; cat "$work"/*.out; exit 1; }

hidden() {   # label program port secret
  for run in $(seq "$runs"); do
    echo "$1, run $run: $(python3 "$root/bench/guess_load.py" hidden "$2" "$3" "$work/ca.pem" "$guesses" 3 "$4")"
    sleep 32   # the queue of the run before drains
  done
}
hidden "console login" console "$console_port" "$password"
hidden "zovagent passphrase" agent "$agent_port" bench-agent-pass
hidden "zovnet passphrase" zovnet "$net_port" bench-net-pass
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
