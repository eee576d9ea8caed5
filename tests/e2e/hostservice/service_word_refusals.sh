#!/usr/bin/env bash
# The real program's "--service": outside the service manager (no
# NOTIFY_SOCKET) it refuses with the service manager's error, without a
# data folder it says so, and a start that fails (no configuration) exits
# 1 with the reason. Usage: service_word_refusals.sh <zelvane binary>
set -u
bin="$1"
dir="$(mktemp -d /tmp/zelvane-service-word-XXXXXX)"
trap 'rm -rf "$dir"' EXIT
fail=0
expect() {  # name, wanted exit code, wanted text on standard error, command...
  local name="$1" code="$2" text="$3"
  shift 3
  local err rc
  err="$("$@" 2>&1 >/dev/null)"
  rc=$?
  if [ "$rc" -ne "$code" ] || [[ "$err" != *"$text"* ]]; then
    echo "FAIL $name: exit $rc, stderr: $err"
    fail=1
  else
    echo "ok   $name"
  fi
}
expect "outside the service manager" 1 "background service: the service was not started by the service manager" \
  env -u NOTIFY_SOCKET "$bin" --service --data-dir "$dir/data"
expect "no data folder" 1 "background service: data directory is required" env -u NOTIFY_SOCKET "$bin" --service
expect "no configuration" 1 "background-service.json: no such file or directory" \
  env NOTIFY_SOCKET="$dir/notify.sock" "$bin" --service --data-dir "$dir/data"
exit $fail
