#!/usr/bin/env bash
# Configures and builds the tree (with clang, whose thread-safety analysis
# runs as errors as it compiles), builds the packages that parse or share
# memory across threads again with the sanitizers, checks that every unit was
# analysed (a unit neither build analysed, as in a tree configured with g++,
# is parsed by clang here: no code is generated or linked for it), runs the
# sanitized tests and the networked packages' tests under ThreadSanitizer,
# then runs every test of the main build. The build folder
# lives inside the checkout so that ccache, with CCACHE_BASEDIR at the
# checkout, serves a clean clone in another folder too.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}"
export CCACHE_NOHASHDIR=1
jobs=$(nproc)
# Half as many tests again as there are cores: with one test per core the
# cores stand idle for about an eighth of the time, while tests wait on
# children, sockets and clocks; a third test in every two cores takes it up.
test_jobs=$(( (3 * jobs + 1) / 2 ))
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The packages that parse outside input or share memory across threads, built
# again with AddressSanitizer and UndefinedBehaviorSanitizer, with their tests:
# any report fails the run. The desktop shell and the library service, and so
# the end-to-end tests, stay in the main build only (they would build the
# whole tree a second time).
cmake --preset sanitize-ci
# The sanitized window package compiles the main build's page bundle in, so
# the bundle is made first.
cmake --build build -j "$jobs" --target zelvane_frontend
# The sanitized build runs beside the main one at the lowest priority: it
# takes only what the main build leaves idle (a core waiting on a long unit or
# a link) until the main build ends, then the cores are its own. Its output is
# kept apart and shown after the main build's, whole.
san_log=build-sanitize-ci/build.log
nice -n 19 cmake --build --preset sanitize-ci -j "$jobs" >"$san_log" 2>&1 &
san_pid=$!
main_status=0
cmake --build build -j "$jobs" || main_status=$?
san_status=0
wait "$san_pid" || san_status=$?
cat "$san_log"
if [ "$main_status" -ne 0 ] || [ "$san_status" -ne 0 ]; then
  echo "build failed (main: $main_status, sanitized: $san_status)" >&2
  exit 1
fi
python3 scripts/thread-safety.py build -j "$jobs" --covered-by build --covered-by build-sanitize-ci
ctest --preset sanitize-ci -j "$test_jobs" --timeout 300
# The networked packages' tests under ThreadSanitizer, every source they run
# through instrumented (the library's LAN scenarios in a program of their
# own): any report fails the run. About 13 CPU-minutes to build cold.
cmake --preset tsan-network
cmake --build --preset tsan-network -j "$jobs"
ctest --preset tsan-network -j "$test_jobs" --timeout 300
# The main build's tests run last, so their summary closes the output.
ctest --test-dir build --output-on-failure -j "$test_jobs" --timeout 300 -LE soak
