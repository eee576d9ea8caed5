#!/usr/bin/env bash
# Runs one end-to-end suite in the real window under a private D-Bus session
# and Xvfb: xvfb_session.sh TOOL... -- COMMAND [ARG...]. Every TOOL and the
# display tools must be installed; a missing one exits 77, which CTest reads
# as a skip.
set -euo pipefail
tools=(dbus-run-session xvfb-run xauth WebKitWebDriver)
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  tools+=("$1")
  shift
done
[ $# -gt 0 ] && shift
for tool in "${tools[@]}"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done
# GTK's accessibility bridge asks the private session bus to start the AT-SPI
# registry; on a loaded machine that start times out (two minutes) while the
# program's main loop blocks on the bridge's 25-second calls, so a test waits
# on nothing the program does. The tests drive the window through WebDriver,
# not through accessibility.
export NO_AT_BRIDGE=1
# In a sanitized build the program's exit reports leaks of the toolkit's
# libraries that are none of its own; the file names them.
here="$(cd "$(dirname "$0")" && pwd)"
export LSAN_OPTIONS="suppressions=$here/lsan-suppressions.txt${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$@"
