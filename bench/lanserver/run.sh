#!/usr/bin/env bash
# Runs the LAN server bench beside nginx. Installs Debian's nginx-light when
# nginx is missing, without letting the package start its own service, then
# runs the bench program of the given build folder (default: build).
set -euo pipefail

build="${1:-build}"
if [ ! -x /usr/sbin/nginx ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  made_policy=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod 755 /usr/sbin/policy-rc.d
    made_policy=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends nginx-light
  if [ -n "$made_policy" ]; then $SUDO rm -f /usr/sbin/policy-rc.d; fi
fi
exec nice -n 19 "$build/bench/lanserver/lanserver_bench"
