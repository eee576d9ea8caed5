#!/usr/bin/env bash
# Runs one end-to-end suite in the real window under a private D-Bus session
# and Xvfb: xvfb_session.sh TOOL... -- COMMAND [ARG...]. Every TOOL and the
# display tools must be installed; a missing one exits 77, which CTest reads
# as a skip.
set -euo pipefail
tools=(dbus-run-session Xvfb xauth mcookie flock WebKitWebDriver)
extra=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  extra+=("$1")
  shift
done
tools+=("${extra[@]}")
[ $# -gt 0 ] && shift
for tool in "${tools[@]}"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done
# Ports pass from one process to another here by number: the harness picks
# the driver's port, and WebKitWebDriver picks the program's inspector port,
# each by binding port 0, reading it and closing it. On a loopback shared
# with the rest of the suite any other socket can take that port before its
# new owner binds it, and the session never starts. So the session runs in a
# network namespace of its own with only its own loopback (unshare -n as
# root; as another user, a user namespace too, its uid mapped back to the
# caller's so nothing inside sees another uid). Filesystem sockets (the
# system bus) still reach out; nothing here needs the machine's network. A
# LAN namespace (the fixture's) is private already; where no namespace can
# be made the session shares the machine's loopback as before.
case "${ZELVANE_E2E_NETNS:-}" in
  setting-up)
    "$(PATH="$PATH:/usr/sbin:/sbin" command -v ip)" link set lo up
    export ZELVANE_E2E_NETNS=private
    if [ -n "${ZELVANE_E2E_NETNS_UID:-}" ]; then
      uid=$ZELVANE_E2E_NETNS_UID gid=$ZELVANE_E2E_NETNS_GID
      unset ZELVANE_E2E_NETNS_UID ZELVANE_E2E_NETNS_GID
      exec unshare --user --map-user="$uid" --map-group="$gid" -- "$0" "${extra[@]}" -- "$@"
    fi
    ;;
  "")
    if [ -n "${ZELVANE_NETNS_SYSFS_ROOT:-}" ]; then
      export ZELVANE_E2E_NETNS=private
    else
      if [ "$(id -u)" = 0 ]; then
        ns=(unshare -n)
      else
        ns=(unshare -rn)
        export ZELVANE_E2E_NETNS_UID="$(id -u)" ZELVANE_E2E_NETNS_GID="$(id -g)"
      fi
      ip="$(PATH="$PATH:/usr/sbin:/sbin" command -v ip || true)"
      if command -v unshare >/dev/null 2>&1 && [ -n "$ip" ] && "${ns[@]}" "$ip" link set lo up 2>/dev/null; then
        ZELVANE_E2E_NETNS=setting-up exec "${ns[@]}" "$0" "${extra[@]}" -- "$@"
      fi
      unset ZELVANE_E2E_NETNS_UID ZELVANE_E2E_NETNS_GID
      echo "note: no network namespace can be made here; the session shares the machine's loopback" >&2
      export ZELVANE_E2E_NETNS=shared
    fi
    ;;
esac
# GTK's accessibility bridge asks the private session bus to start the AT-SPI
# registry; on a loaded machine that start times out (two minutes) while the
# program's main loop blocks on the bridge's 25-second calls, so a test waits
# on nothing the program does. The tests drive the window through WebDriver,
# not through accessibility.
export NO_AT_BRIDGE=1
# That covers GTK's bridge only: the web engine asks the session bus for the
# accessibility bus itself (and its web process then waits up to 25 seconds
# for the registry there). An address that refuses at once makes both give
# up at the start; the web process logs "Can't connect to a11y bus". The
# address names a file that is there and is no socket: the engine's sandbox
# binds the bus's path into the web process, and a path that is not there
# stops its start.
export WEBKIT_A11Y_BUS_ADDRESS=unix:path=/dev/null
export AT_SPI_BUS_ADDRESS=$WEBKIT_A11Y_BUS_ADDRESS
# In a sanitized build the program's exit reports leaks of the toolkit's
# libraries that are none of its own; the file names them.
here="$(cd "$(dirname "$0")" && pwd)"
export LSAN_OPTIONS="suppressions=$here/lsan-suppressions.txt${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
exec dbus-run-session -- "$here/xvfb_display.sh" "$@"
