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
# A program that does not write seeds would start fuzzing here instead:
# -runs=0 and the time limit bound the step whatever the program does, and
# an empty corpus is refused.
if ! ZELVANE_FUZZ_SEEDS="$work/corpus" timeout -s KILL 120 "$program" -runs=0 "$work/corpus" >"$work/seeds.log" 2>&1; then
  echo "$(basename "$program"): writing the seeds failed:" >&2
  tail -5 "$work/seeds.log" >&2
  exit 1
fi
if [[ -z $(ls -A "$work/corpus") ]]; then
  echo "$(basename "$program"): wrote no seeds" >&2
  exit 1
fi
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
  # The wall-clock bound: a program that starves (or stops) still ends.
  if (( SECONDS >= budget * 20 + 60 )); then
    kill -KILL "$pid"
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
