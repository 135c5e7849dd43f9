#!/usr/bin/env bash
# Static-file serving over TLS: this server against nginx, both driven by wrk
# on loopback, in paired rounds.
# Usage: bench/https_bench.sh [seconds per run] [file size] [rounds] [archive|folder]
# Both servers are pinned to ZOV_BENCH_SERVER_CPUS (default 6,7); wrk and the
# latency client run on ZOV_BENCH_CLIENT_CPUS (default: the same cores).
# ZOV_BENCH_GZIP=1 makes the clients accept gzip.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
ZOV_BENCH_DEPS=1 bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOV_BENCH=ON -DZOV_TESTS=OFF >/dev/null
cmake --build "$build" -j3 --target https_bench
export ZOV_BENCH_SERVER_CPUS=${ZOV_BENCH_SERVER_CPUS-6,7}
"$build/bench/https_bench" "${1:-5}" "${2:-4096}" "${3:-3}" "${4:-archive}"
