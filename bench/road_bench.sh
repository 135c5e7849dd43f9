#!/usr/bin/env bash
# The road of a task, timed: forwarded synchronous commands against the same
# command sent straight to the agent, and progress lines to browser polls with
# 1 and 20 sessions. Usage: bench/road_bench.sh [round trips] [progress lines]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOV_BENCH=ON -DZOV_TESTS=OFF >/dev/null
# Everything: the run installs all programs.
cmake --build "$build" -j "${JOBS:-$(nproc)}"
"$build/bench/road_bench" "$build" "${1:-200}" "${2:-40}"
