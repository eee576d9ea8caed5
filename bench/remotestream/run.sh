#!/usr/bin/env bash
# Runs the remote stream bench beside nginx (installed first when missing),
# from the given build folder (default: build), at the highest priority.
set -euo pipefail

build="${1:-build}"
bash "$(dirname "$0")/../common/install-nginx.sh"
exec nice -n -20 "$build/bench/remotestream/remotestream_bench"
