#!/usr/bin/env bash
# Runs one libFuzzer program of the fuzz build for a budget of CPU seconds
# (not wall seconds: on a shared machine a niced fuzzer gets what is left).
#   scripts/fuzz.sh build-fuzz/src/diagnostics/diagnostics_fuzz_decode_event [cpu-seconds] [work-folder]
# The program writes its own seeds into <work>/corpus first; crashes and
# the log land in <work>. Extra libFuzzer flags come from FUZZ_FLAGS.
set -euo pipefail
program=$(realpath "$1")
budget=${2:-600}
work=${3:-/tmp/zelvane-fuzz/$(basename "$program")}
mkdir -p "$work/corpus"
ZELVANE_FUZZ_SEEDS="$work/corpus" "$program"
cd "$work"
# shellcheck disable=SC2086
nice -n 19 "$program" -max_total_time=$((budget * 20)) -print_final_stats=1 ${FUZZ_FLAGS:-} corpus >"$work/log" 2>&1 &
pid=$!
ticks=$(getconf CLK_TCK)
while kill -0 "$pid" 2>/dev/null; do
  read -r -a stat <"/proc/$pid/stat" || break
  # Fields 14 and 15 (utime, stime) after the name in parentheses.
  cpu=$(( (stat[13] + stat[14]) / ticks ))
  if (( cpu >= budget )); then
    kill -INT "$pid"
    stopped=1
    break
  fi
  sleep 5
done
set +e
wait "$pid"
status=$?
set -e
# libFuzzer ends an interrupted run with 72: here that is the budget spent.
if [[ ${stopped:-0} == 1 && $status == 72 ]]; then status=0; fi
echo "cpu_seconds=${cpu:-0} exit=$status" >>"$work/log"
grep -E "^stat::|DONE|cov:" "$work/log" | tail -8
exit "$status"
