#!/usr/bin/env bash
# Runs the window's end-to-end tests (see tests/e2e/xvfb_session.sh; exits
# 77, skipped, when a tool is missing).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec "$here/../xvfb_session.sh" python3 -- python3 "$here/window_e2e.py" "$@"
