#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Safe to run again: packages already present are left as they are.
# ZOV_DEPS=demo leaves out what only the browser test needs (Chromium and its
# npm project).
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates openssl
  libboost-dev libboost-system-dev libboost-thread-dev libboost-filesystem-dev
  libboost-program-options-dev libboost-iostreams-dev libboost-regex-dev
  libboost-date-time-dev libboost-chrono-dev
  libssl-dev libsqlite3-dev libsqlitecpp-dev sqlite3 zlib1g-dev libzstd-dev
  libgtest-dev libgmock-dev clang libclang-rt-dev curl
  libpam0g-dev passwd
)
# The browser for the browser test, with the fonts and helpers it recommends.
browser_packages=(chromium)
projects=(tests/browser console/webdeps)
if [ "${ZOV_DEPS:-}" = demo ]; then
  browser_packages=()
  projects=(console/webdeps)
fi
# Node.js drives the browser test; the machine's own is used when there is one.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi
# Benchmark drivers and baselines, wanted only by bench/ (CI runs no benchmark).
if [ "${ZOV_BENCH_DEPS:-0}" = 1 ]; then
  packages+=(wrk nginx socat zstd)
fi

# Prints the named packages that are not installed yet.
not_installed() {
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}
mapfile -t missing < <(not_installed "${packages[@]}")
mapfile -t missing_browser < <(not_installed ${browser_packages[@]+"${browser_packages[@]}"})

if [ "${#missing[@]}" -gt 0 ] || [ "${#missing_browser[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  if [ "${#missing[@]}" -gt 0 ]; then
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  if [ "${#missing_browser[@]}" -gt 0 ]; then
    $SUDO apt-get install -y -qq "${missing_browser[@]}"
  fi
fi

# npm projects: the browser test drives Chromium through playwright-core (no
# browser download); console/webdeps holds the browser libraries that the
# build packs into the console's web archive. Each is installed from its
# lockfile again whenever the lockfile is newer than what is installed.
root=$(cd "$(dirname "$0")/.." && pwd)
for project in "${projects[@]}"; do
  installed="$root/$project/node_modules/.package-lock.json"
  if [ ! -f "$installed" ] || [ "$root/$project/package-lock.json" -nt "$installed" ]; then
    (cd "$root/$project" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
