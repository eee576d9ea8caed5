#!/usr/bin/env bash
# Runs the window's end-to-end tests under a private D-Bus session and Xvfb.
# Exits 77 (skipped) when the display server or the driver is missing.
set -euo pipefail
for tool in dbus-run-session xvfb-run xauth WebKitWebDriver python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done
here="$(cd "$(dirname "$0")" && pwd)"
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" python3 "$here/window_e2e.py" "$@"
