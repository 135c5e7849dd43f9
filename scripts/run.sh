#!/usr/bin/env bash
# The main job: installs the dependencies, builds, installs the programs into
# install/ and starts what exists so far.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh"
prefix=${PREFIX:-$root/install}
cmake --install "$root/build" --prefix "$prefix" >/dev/null
echo "Installed into $prefix:"
find "$prefix" -maxdepth 2 | sort
