#!/usr/bin/env bash
# File send through zovnet (client and daemon on loopback) against the pipe
# "zstd -1 -T1 | socat OPENSSL" into "socat OPENSSL-LISTEN | zstd -d" at the
# same level, and level 0 against the same socat TLS pipe without zstd. Each
# figure is the best of RUNS runs; the ratio is baseline time / zovnet time.
# Usage: bench/net_bench.sh [file size in MiB (1024)] [runs (3)]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
build=${BUILD_DIR:-$root/build-bench}
size_mib=${1:-1024}
runs=${2:-3}

ZOV_BENCH_DEPS=1 bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOV_BENCH=ON -DZOV_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target zovnet >/dev/null

work=$(mktemp -d)
daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Throw-away TLS material: a CA and a certificate for 127.0.0.1.
make_bench_certs "$work"

# Log-like data, made once per size and kept beside the build.
data="$build/bench-data/log-${size_mib}m.txt"
if [ ! -f "$data" ]; then
  mkdir -p "$(dirname "$data")"
  awk -v bytes=$((size_mib * 1048576)) 'BEGIN {
    srand(7); split("apply archive sequence thread standby ok wait redo switch checkpoint", w, " ");
    n = 0;
    while (n < bytes) {
      line = sprintf("2026-12-14T20:%02d:%02d.%06d seq=%d thread=%d %s %s block=%d value=%d\n",
                     int(rand() * 60), int(rand() * 60), int(rand() * 1000000), NR++, int(rand() * 4),
                     w[int(rand() * 10) + 1], w[int(rand() * 10) + 1], int(rand() * 1e8), int(rand() * 1e5));
      printf "%s", line; n += length(line);
    }
  }' | head -c $((size_mib * 1048576)) >"$data"
fi
want=$(sha256sum <"$data" | cut -d' ' -f1)

# A loopback port that nothing listens on, for socat, which must be told one.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}
calc() { awk "BEGIN { print $1 }"; }

# Daemon and client installs.
for side in daemon client; do
  mkdir -p "$work/$side/zovnet/conf" "$work/$side/zovnet/log"
  cp "$build/net/zovnet" "$work/$side/zovnet/zovnet"
done
mkdir -p "$work/recv"
write_bench_conf "$work/daemon/zovnet/conf/zovnetd.conf" "$work" "passphrase=bench passphrase" \
  "fsync=${ZOVNET_FSYNC:-false}"
"$work/daemon/zovnet/zovnet" -i -d start >"$work/daemon.out" 2>&1 &
daemon_pid=$!
# Told port 0, the daemon logs the address it bound.
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/.*Listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/daemon/zovnet/log/zovnetd.log" 2>/dev/null | head -1 || true)
  [ -n "$port" ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
[ -n "$port" ] || { echo "zovnet did not start:"; cat "$work/daemon.out"; exit 1; }
cat >"$work/client/zovnet/conf/zovnetd.conf" <<CONF
[general]
passphrase=bench passphrase
remote_address=127.0.0.1
remote_port=$port
ca=$work/ca.pem
CONF

now() { date +%s.%N; }
check() {
  local got
  got=$(sha256sum <"$1" | cut -d' ' -f1)
  [ "$got" = "$want" ] || { echo "corrupt copy: $1" >&2; exit 1; }
  rm -f "$1"
}

# zovnet -f at level $1; prints the seconds.
zovnet_send() {
  local t0 t1
  t0=$(now)
  "$work/client/zovnet/zovnet" -f "$data" -o "$work/recv/zovnet.out" -z "$1" >/dev/null
  t1=$(now)
  check "$work/recv/zovnet.out"
  calc "$t1 - $t0"
}

# The socat TLS pipe, with zstd at level $1 on both ends (none for 0).
socat_send() {
  local level=$1 p t0 t1 listener
  p=$(free_port)
  local listen="OPENSSL-LISTEN:$p,bind=127.0.0.1,reuseaddr,cert=$work/server.pem,key=$work/server.key,verify=0"
  local connect="OPENSSL:127.0.0.1:$p,cafile=$work/ca.pem,commonname=localhost"
  if [ "$level" = 0 ]; then
    socat -u "$listen" STDOUT >"$work/recv/socat.out" &
  else
    (socat -u "$listen" STDOUT | zstd -d -q -T1 >"$work/recv/socat.out") &
  fi
  listener=$!
  # Wait for the listener without connecting: it serves one connection only.
  for _ in $(seq 100); do
    grep -q ":$(printf '%04X' "$p") 00000000:0000 0A" /proc/net/tcp && break
    sleep 0.05
  done
  t0=$(now)
  if [ "$level" = 0 ]; then
    socat -u "FILE:$data" "$connect"
  else
    zstd -"$level" -T1 -q -c <"$data" | socat -u STDIN "$connect"
  fi
  wait "$listener"
  t1=$(now)
  check "$work/recv/socat.out"
  calc "$t1 - $t0"
}

best() {
  local fn=$1 level=$2 best="" t
  for _ in $(seq "$runs"); do
    t=$($fn "$level")
    if [ -z "$best" ] || [ "$(calc "$t < $best")" = 1 ]; then best=$t; fi
  done
  echo "$best"
}

echo "file: $size_mib MiB of log-like text, best of $runs runs, fsync ${ZOVNET_FSYNC:-false}"
for level in 1 0; do
  ours=$(best zovnet_send "$level")
  base=$(best socat_send "$level")
  mib_ours=$(calc "$size_mib / $ours")
  mib_base=$(calc "$size_mib / $base")
  if [ "$level" = 0 ]; then goal="0.8"; what="socat TLS"; else goal="1.0"; what="zstd -$level -T1 | socat TLS | zstd -d"; fi
  printf 'level %s: zovnet -f %.2f s (%.0f MiB/s), %s %.2f s (%.0f MiB/s): ratio %.2fx (goal >= %sx)\n' \
    "$level" "$ours" "$mib_ours" "$what" "$base" "$mib_base" "$(calc "$base / $ours")" "$goal"
done
