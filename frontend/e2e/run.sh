#!/usr/bin/env bash
# Runs the page's end-to-end tests in the real window (see
# tests/e2e/xvfb_session.sh; exits 77, skipped, when a tool is missing).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec "$here/../../tests/e2e/xvfb_session.sh" node ffmpeg -- node "$here/run.mjs" "$@"
