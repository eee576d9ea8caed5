# Shared by the install checks: the files an installation holds, listed as
# expected_files.txt lists them, and a check's report.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
fail=0
ok() { echo "ok   $1"; }
bad() { echo "FAIL $1"; fail=1; }
# Every file and link under a prefix, relative to it, sorted; a link shows
# its target.
listed_files() {
  (cd "$1" && { find . -type f -printf '%P\n'; find . -type l -printf '%P -> %l\n'; } | LC_ALL=C sort)
}
check_file_list() {  # name, listing
  if diff -u <(LC_ALL=C sort "$here/expected_files.txt") <(printf '%s\n' "$2") >"$work/list.diff"; then
    ok "$1"
  else
    bad "$1"
    cat "$work/list.diff"
  fi
}
# The staging trust check of the background service's install helper, run
# on an installed program (a root's check: skipped by the test as another
# user).
check_staging() {  # name, program
  if [ -z "$staging_test" ]; then
    echo "skip $1: no staging test program named"
    return
  fi
  if ZELVANE_INSTALLED_PROGRAM="$(realpath "$2")" "$staging_test" --gtest_filter=StagingTest.StagesAnInstalledProgram \
      >"$work/staging.log" 2>&1; then
    if grep -q '\[  SKIPPED \]' "$work/staging.log"; then echo "skip $1: $(grep -m1 -A1 'Skipped' "$work/staging.log" | tail -1)"; else ok "$1"; fi
  else
    bad "$1"
    cat "$work/staging.log"
  fi
}
