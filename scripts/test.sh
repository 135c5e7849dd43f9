#!/usr/bin/env bash
# Installs the dependencies, builds every program, test and fuzz target, and
# runs all tests through CTest (fuzz targets for a short, bounded time).
#
# SANITIZE=address,undefined builds everything with those sanitizers in a
# folder of its own (build-asan) and runs the whole suite there; any finding
# ends the program that made it, so its test fails. The fuzz targets are left
# out of that run: they carry their own sanitizers already.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
jobs=${JOBS:-$(nproc)}
sanitize=${SANITIZE:-}
if [ -n "$sanitize" ]; then
  build=${BUILD_DIR:-$root/build-asan}
  fuzz_build=""
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
else
  build=${BUILD_DIR:-$root/build}
  fuzz_build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
fi

# libFuzzer targets need clang; they are built apart and run as tests below.
if [ -n "$fuzz_build" ] && ls "$root"/fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$fuzz_build" -DZOV_FUZZ=ON -DZOV_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$fuzz_build" -j "$jobs" --target $(cd "$root/fuzz" && ls *_fuzz.cpp | sed 's/\.cpp$//')
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOV_FUZZ_BIN_DIR="$fuzz_build" \
  -DZOV_SANITIZE="$sanitize" >/dev/null
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 900
