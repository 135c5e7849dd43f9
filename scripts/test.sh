#!/usr/bin/env bash
# Installs the dependencies, builds every program, test and fuzz target, and
# runs all tests through CTest (fuzz targets for a short, bounded time).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
jobs=${JOBS:-$(nproc)}
build=${BUILD_DIR:-$root/build}
fuzz_build=${FUZZ_BUILD_DIR:-$root/build-fuzz}

# libFuzzer targets need clang; they are built apart and run as tests below.
if ls "$root"/fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$fuzz_build" -DZOV_FUZZ=ON -DZOV_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$fuzz_build" -j "$jobs" --target $(cd "$root/fuzz" && ls *_fuzz.cpp | sed 's/\.cpp$//')
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOV_FUZZ_BIN_DIR="$fuzz_build" >/dev/null
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 900
