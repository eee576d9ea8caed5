#!/usr/bin/env bash
# Inside an Xvfb session: starts the installed program with a fresh HOME,
# the build and source folders hidden from it, waits for its window to draw
# its first page, keeps a screenshot of it, checks the window's class
# against the desktop entry's StartupWMClass, closes it, and runs the
# service words' refusals against the same program.
# Usage: first_run.sh PREFIX WORK OUT HIDDEN-FOLDER...
set -uo pipefail
prefix="$1" work="$2" out="$3"
shift 3
source "$(dirname "$0")/common.sh"
program="$prefix/bin/zelvane"

# A mount namespace in which each hidden folder is an empty tmpfs: the
# program cannot read a file of the build or the tree, whatever path it
# tries. As another user, a user namespace too, mapped back to that user.
hide=()
if [ "$(id -u)" = 0 ]; then hide=(unshare -m); else hide=(unshare --user --map-user="$(id -u)" --map-group="$(id -g)" -m); fi
mounts=""
for folder in "$@"; do mounts+="mount -t tmpfs tmpfs '$folder' && "; done
hidden() {  # command... run with the folders hidden
  "${hide[@]}" bash -c "${mounts}exec \"\$@\"" hidden "$@"
}
empty=""
for folder in "$@"; do empty+="[ -z \"\$(ls -A '$folder')\" ] && "; done
if hidden bash -c "${empty}true" 2>/dev/null; then
  ok "the build and source folders are hidden from the installed program"
else
  echo "SKIP: no mount namespace can be made here to hide the build and source folders from the installed program"
  exit 77
fi

home="$work/home"
mkdir -p "$home"
run_env=(env -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_CONFIG_HOME -u XDG_STATE_HOME HOME="$home")
"${run_env[@]}" "${hide[@]}" bash -c "${mounts}exec \"\$@\"" hidden "$program" >"$work/program.log" 2>&1 &
pid=$!

# The window, then its page: a frame of one or two colours is the window
# before the page drew; the licence page's text gives hundreds.
window=""
colours=0
size=""
for _ in $(seq 240); do
  kill -0 "$pid" 2>/dev/null || break
  if [ -z "$window" ]; then
    window="$(xwininfo -root -tree 2>/dev/null | awk '/"Zelvane": \("zelvane" "Zelvane"\)/ {print $1; exit}')"
  fi
  if [ -n "$window" ]; then
    geometry="$(xwininfo -id "$window" 2>/dev/null)"
    w="$(awk '/Width:/ {print $2}' <<<"$geometry")"
    h="$(awk '/Height:/ {print $2}' <<<"$geometry")"
    x="$(awk '/Absolute upper-left X:/ {print $4}' <<<"$geometry")"
    y="$(awk '/Absolute upper-left Y:/ {print $4}' <<<"$geometry")"
    if [ -n "$w" ] && [ "$w" -gt 0 ]; then
      size="${w}x${h}"
      grab=(-draw_mouse 0 -video_size "$size" -i "$DISPLAY+$x,$y")
      colours="$(ffmpeg -loglevel error -f x11grab "${grab[@]}" -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>>"$work/ffmpeg.log" |
        python3 -c 'import sys; d=sys.stdin.buffer.read(); print(len({d[i:i+3] for i in range(0, len(d), 3)}))')"
      [ "${colours:-0}" -gt 100 ] && break
    fi
  fi
  sleep 0.5
done
if [ -z "$window" ]; then
  bad "the installed program opened its window"
  cat "$work/program.log"
elif [ "${colours:-0}" -le 100 ]; then
  bad "the installed program's first page drew (only $colours colours)"
  cat "$work/program.log"
else
  # Drawn: a moment more for the page's own fade-in, then the picture.
  sleep 2
  ffmpeg -loglevel error -y -f x11grab "${grab[@]}" -frames:v 1 "$out/first-run.png" 2>>"$work/ffmpeg.log"
  ok "the installed program drew its first page ($colours colours; $out/first-run.png)"
  wanted="$(sed -n 's/^StartupWMClass=//p' "$prefix/share/applications/org.zelvane.Zelvane.desktop")"
  class="$(xprop -id "$window" WM_CLASS | sed -n 's/.*", "\(.*\)"$/\1/p')"
  if [ -n "$wanted" ] && [ "$class" = "$wanted" ]; then ok "the window's class is the entry's StartupWMClass ($class)"; else bad "window class '$class', entry says '$wanted'"; fi
fi
if kill -0 "$pid" 2>/dev/null; then
  kill -TERM "$pid"
  wait "$pid"
  status=$?
  if [ "$status" -eq 0 ]; then ok "the installed program closed on SIGTERM"; else bad "the installed program ended with $status"; cat "$work/program.log"; fi
else
  wait "$pid"
  bad "the installed program ended early ($?)"
  cat "$work/program.log"
fi

# The service words' refusals, from a copy of their script outside the
# hidden folders.
cp "$here/../hostservice/service_word_refusals.sh" "$work/refusals.sh"
if hidden bash "$work/refusals.sh" "$program"; then ok "the service words refuse as they should"; else bad "the service words' refusals"; fi
exit $fail
