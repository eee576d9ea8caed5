#!/usr/bin/env bash
# Installs a finished build as a user would (`cmake --install`, into a
# temporary prefix, and once more staged under DESTDIR), checks what it put
# where, the desktop entry and AppStream entry with their validators, the
# words that need no display, the install helper's staging check on the
# installed program, and then starts the installed program under Xvfb with
# the build and source folders hidden and sees its first page.
# Usage: installed_program.sh --cmake CMAKE --build BUILD --source TREE --out FOLDER [--staging-test PROGRAM]
set -uo pipefail
cmake=cmake build="" tree="" out="" staging_test=""
while [ $# -gt 0 ]; do
  case "$1" in
    --cmake) cmake="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --source) tree="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --staging-test) staging_test="$2"; shift 2 ;;
    *) echo "usage: $0 --cmake CMAKE --build BUILD --source TREE --out FOLDER [--staging-test PROGRAM]" >&2; exit 2 ;;
  esac
done
for tool in desktop-file-validate appstreamcli; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done
work="$(mktemp -d /tmp/zelvane-install-XXXXXX)"
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/common.sh"
mkdir -p "$out"

prefix="$work/prefix"
if "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  ok "cmake --install into $prefix"
else
  bad "cmake --install"
  cat "$work/install.log"
  exit 1
fi
check_file_list "the installed files" "$(listed_files "$prefix")"
# DESTDIR stages the prefix's files without touching the prefix itself.
if DESTDIR="$work/stage" "$cmake" --install "$build" --prefix /opt/zelvane >"$work/stage.log" 2>&1 &&
    [ "$(listed_files "$work/stage/opt/zelvane")" = "$(listed_files "$prefix")" ] && [ ! -e /opt/zelvane/bin/zelvane ]; then
  ok "DESTDIR stages the same files under the prefix"
else
  bad "DESTDIR staging"
  cat "$work/stage.log"
fi

if desktop-file-validate "$prefix/share/applications/org.zelvane.Zelvane.desktop" >"$work/desktop.log" 2>&1 &&
    [ ! -s "$work/desktop.log" ]; then
  ok "desktop-file-validate"
else
  bad "desktop-file-validate"
  cat "$work/desktop.log"
fi
if appstreamcli validate --no-net "$prefix/share/metainfo/org.zelvane.Zelvane.metainfo.xml" >"$work/appstream.log" 2>&1 &&
    ! grep -qE '^(E|W):' "$work/appstream.log"; then
  ok "appstreamcli validate --no-net"
else
  bad "appstreamcli validate --no-net"
  cat "$work/appstream.log"
fi

# No display for these: they print and end.
bare=(env -u DISPLAY -u WAYLAND_DISPLAY -u XAUTHORITY)
version="$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$prefix/share/metainfo/org.zelvane.Zelvane.metainfo.xml")"
for word in --help -h; do
  if "${bare[@]}" "$prefix/bin/zelvane" "$word" >"$work/help.out" 2>"$work/help.err" &&
      head -1 "$work/help.out" | grep -q '^Usage: zelvane' && grep -q -- '--service-install' "$work/help.out" &&
      [ ! -s "$work/help.err" ]; then
    ok "zelvane $word prints the usage without a display"
  else
    bad "zelvane $word"
    cat "$work/help.out" "$work/help.err"
  fi
done
if [ "$("${bare[@]}" "$prefix/bin/zelvane" --version 2>&1)" = "Zelvane $version" ]; then
  ok "zelvane --version prints the metainfo's release ($version)"
else
  bad "zelvane --version: $("${bare[@]}" "$prefix/bin/zelvane" --version 2>&1)"
fi
# Any other first word still means the window: without a display, the
# window's own refusal.
"${bare[@]}" HOME="$work/nodisplay" "$prefix/bin/zelvane" --helpme >/dev/null 2>"$work/window.err"
status=$?
if [ "$status" -eq 1 ] && grep -q "Zelvane cannot open its window" "$work/window.err"; then
  ok "another first word opens the window (refused without a display)"
else
  bad "another first word: exit $status, $(cat "$work/window.err")"
fi

check_staging "the install helper's staging accepts the installed program and its signature" "$prefix/lib/zelvane/zelvane"

# The first page, with nothing of the build or the tree readable.
session="$tree/tests/e2e/xvfb_session.sh"
ZELVANE_E2E_SCREEN=1400x960x24 "$session" ffmpeg xprop xwininfo python3 -- \
  "$here/first_run.sh" "$prefix" "$work" "$out" "$(realpath "$build")" "$(realpath "$tree")"
status=$?
if [ "$status" -eq 77 ] && [ "$fail" -eq 0 ]; then exit 77; fi
[ "$status" -eq 0 ] || fail=1
exit $fail
