#!/usr/bin/env bash
# Makes the Debian package of a finished build (cpack, which installs the
# build as it is: nothing is compiled again), then checks its name, its
# file list, its Depends, lintian's verdict, and the install helper's
# staging check on the packaged program.
# Usage: package.sh --cpack CPACK --build BUILD [--staging-test PROGRAM]
set -uo pipefail
cpack=cpack build="" staging_test=""
while [ $# -gt 0 ]; do
  case "$1" in
    --cpack) cpack="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --staging-test) staging_test="$2"; shift 2 ;;
    *) echo "usage: $0 --cpack CPACK --build BUILD [--staging-test PROGRAM]" >&2; exit 2 ;;
  esac
done
for tool in dpkg-deb dpkg-shlibdeps lintian; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done
work="$(mktemp -d /tmp/zelvane-package-XXXXXX)"
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/common.sh"

if ! "$cpack" --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  bad "cpack"
  cat "$work/cpack.log"
  exit 1
fi
version="$("$build/src/app/zelvane" --version | sed 's/^Zelvane //')"
deb="$work/out/zelvane_${version}_amd64.deb"
if [ -f "$deb" ]; then ok "the package is $(basename "$deb")"; else bad "no $deb: $(ls "$work/out")"; exit 1; fi

dpkg-deb -x "$deb" "$work/root"
check_file_list "the package's files" "$(listed_files "$work/root/usr")"
# Nothing outside /usr, and every file root's.
if [ "$(ls -A "$work/root")" = "usr" ] && ! dpkg-deb -c "$deb" | awk '{print $2}' | grep -qv '^root/root$'; then
  ok "everything under /usr, owned by root"
else
  bad "the package's tree: $(ls -A "$work/root"); $(dpkg-deb -c "$deb" | awk '{print $2}' | sort -u)"
fi

depends="$(dpkg-deb -f "$deb" Depends)"
missing=""
for wanted in ffmpeg gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav pkexec bubblewrap xdg-dbus-proxy 'libc6 (>=' 'libwebkit2gtk-4.1-0' 'libssl3'; do
  [[ ", $depends," == *", $wanted"* ]] || missing+=" '$wanted'"
done
if [ -z "$missing" ]; then ok "Depends has the programs it runs and its computed libraries"; else bad "Depends lacks$missing: $depends"; fi
if [[ "$(dpkg-deb -f "$deb" Maintainer)" == *"<"*"@"*">" ]]; then ok "Maintainer: $(dpkg-deb -f "$deb" Maintainer)"; else bad "Maintainer: $(dpkg-deb -f "$deb" Maintainer)"; fi

# lintian's errors and warnings (its informational notes pass).
root_flag=()
[ "$(id -u)" = 0 ] && root_flag=(--allow-root)
lintian "${root_flag[@]}" "$deb" >"$work/lintian.log" 2>&1
if ! grep -qE '^(E|W): ' "$work/lintian.log"; then
  ok "lintian: no error or warning"
else
  bad "lintian"
  cat "$work/lintian.log"
fi

# The packaged program is the stripped one its signature covers.
if readelf -S "$work/root/usr/lib/zelvane/zelvane" | grep -qE '\.symtab|\.debug_'; then
  bad "the packaged program keeps symbols or debug information"
else
  ok "the packaged program is stripped"
fi
check_staging "the install helper's staging accepts the packaged program and its signature" "$work/root/usr/lib/zelvane/zelvane"
exit $fail
