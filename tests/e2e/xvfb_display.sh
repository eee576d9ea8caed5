#!/usr/bin/env bash
# Runs COMMAND [ARG...] with DISPLAY and XAUTHORITY naming an Xvfb of its own,
# and stops that server when COMMAND ends.
#
# Not xvfb-run -a: with many sessions starting at once, each picks the first
# display number with no lock file, most lose the race for it, and after ten
# lost races xvfb-run runs the command anyway on the last number it tried,
# where another session's server answers and refuses the cookie ("cannot
# open the display"). Nor Xvfb -displayfd: it chooses by binding sockets, and
# in a network namespace of its own every binding succeeds, so every session
# takes display 0. Here the sessions of this machine choose one at a time
# under a shared lock, a server that loses its number to anything else moves
# on to the next, and a session whose server never starts fails at once.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: xvfb_display.sh COMMAND [ARG...]" >&2; exit 2; }

screen="${ZELVANE_E2E_SCREEN:-1920x1080x24}"
work="$(mktemp -d "${TMPDIR:-/tmp}/zelvane-xvfb.XXXXXX")"
server=
child=
end() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
stop() {
  end "$child"
  end "$server"
  rm -rf "$work"
}
# Told to stop, the session passes it on to the command before the server
# goes.
trap stop EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

export XAUTHORITY="$work/Xauthority"
: >"$XAUTHORITY"
cookie="$(mcookie)"

# The lock only orders this machine's sessions among themselves; a server
# started by anything else still keeps its number through its own lock file.
choice=/tmp/.zelvane-e2e-display.lock
[ -e "$choice" ] || (umask 0; : >>"$choice") 2>/dev/null || true
exec 9<"$choice"
flock 9

ready=
trap 'ready=1' USR1
display=
number=99
for _ in $(seq 200); do
  while [ -e "/tmp/.X$number-lock" ]; do number=$((number + 1)); done
  xauth -q add ":$number" . "$cookie"
  ready=
  # An Xvfb that finds SIGUSR1 ignored sends it to its parent once it
  # accepts connections. It must not inherit the lock, or it would hold it
  # for its whole life. No reset when its last client leaves: a program
  # started again at that moment would be refused mid-reset ("cannot open
  # the display"), and the tests start the program many times.
  (trap '' USR1; exec Xvfb ":$number" -screen 0 "$screen" -nolisten tcp -noreset -auth "$XAUTHORITY" 9<&-) \
    >>"$work/server.log" 2>&1 &
  server=$!
  # A signal that comes between two looks is taken at the next sleep's end,
  # so this never waits on one already gone.
  for _ in $(seq 1200); do
    [ -n "$ready" ] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.05
  done
  if [ -n "$ready" ] && kill -0 "$server" 2>/dev/null; then
    display=":$number"
    break
  fi
  end "$server"
  server=
  xauth -q remove ":$number" || true
  number=$((number + 1))
done
exec 9<&-
# A late or stray USR1 must not end this shell by the signal's own action.
trap : USR1
if [ -z "$display" ]; then
  echo "xvfb_display.sh: no Xvfb could be started; its last words:" >&2
  tail -n 20 "$work/server.log" >&2 || true
  exit 1
fi
export DISPLAY="$display"
if command -v xdpyinfo >/dev/null 2>&1 && ! xdpyinfo >/dev/null 2>"$work/check.log"; then
  echo "xvfb_display.sh: the server on $DISPLAY does not let this session in:" >&2
  cat "$work/check.log" >&2
  exit 1
fi

"$@" &
child=$!
set +e
# A status over 128 is the command's own (a signal ended it) or a signal
# taken here that ended only the wait. Once the command is gone, bash
# answers a second wait with the status it kept.
while :; do
  wait "$child"
  status=$?
  [ "$status" -gt 128 ] || break
  if ! kill -0 "$child" 2>/dev/null; then
    wait "$child"
    status=$?
    break
  fi
done
child=
exit "$status"
