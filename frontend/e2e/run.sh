#!/usr/bin/env bash
# Runs the page's end-to-end tests in the real window under a private D-Bus
# session and Xvfb. Exits 77 (skipped) when the display server or the driver
# is missing.
set -euo pipefail
for tool in dbus-run-session xvfb-run xauth WebKitWebDriver node ffmpeg; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done
here="$(cd "$(dirname "$0")" && pwd)"
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" node "$here/run.mjs" "$@"
