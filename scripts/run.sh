#!/usr/bin/env bash
# Sets up a fresh machine (dependencies, build) and starts the program.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$here"
export CCACHE_NOHASHDIR=1
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target zelvane
exec build/src/app/zelvane "$@"
