#!/usr/bin/env bash
# Runs the LAN server bench beside nginx (installed first when missing), from
# the given build folder (default: build).
set -euo pipefail

build="${1:-build}"
bash "$(dirname "$0")/../common/install-nginx.sh"
exec nice -n 19 "$build/bench/lanserver/lanserver_bench"
