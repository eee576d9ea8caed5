#!/usr/bin/env bash
# Configures and builds the tree, builds it again with clang's thread-safety
# analysis as errors (the thread-safety preset; its tests are not run, the
# gcc build's are), then runs every test. The build folders live inside
# the checkout so that ccache, with CCACHE_BASEDIR at the checkout, serves a
# clean clone in another folder too.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}"
export CCACHE_NOHASHDIR=1
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
cmake --preset thread-safety
cmake --build --preset thread-safety -j "$jobs"
# The tests run last, so their summary closes the output.
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300
