#!/usr/bin/env bash
# Runs the page's LAN end-to-end tests inside a private network namespace:
# run_lan.sh NAMESPACE_TOOL RUN_ARGS... The namespace tool (zelvane_lan_namespace)
# makes the namespace and its veth pair and exits 77 (skipped) where it
# cannot; D-Bus, Xvfb and WebKitWebDriver all start inside it.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tool="$1"
shift
exec "$tool" -- "$here/run.sh" "$@"
