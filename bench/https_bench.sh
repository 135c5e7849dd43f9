#!/usr/bin/env bash
# Static-file serving over TLS: this server against nginx, both driven by wrk
# on loopback. Usage: bench/https_bench.sh [seconds per run] [file size]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
ZOV_BENCH_DEPS=1 bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOV_BENCH=ON -DZOV_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target https_bench
"$build/bench/https_bench" "${1:-5}" "${2:-4096}"
