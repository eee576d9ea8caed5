#!/usr/bin/env bash
# Starts one window end-to-end test again and again beside a process that
# keeps nearly all of loopback's ephemeral ports bound and re-binds them
# (port 0) two thousand times a second: a busy suite at its worst. A port
# one process releases for another (the driver's, the program's inspector
# port) is then taken within moments, unless the session's loopback is its
# own. Prints each run and the counts.
#
#   bench/window/port_churn.sh build/src/app/zelvane_testswitch [RUNS] [TEST]
#
# Needs root or user namespaces: it runs in a network namespace of its own,
# so the churn never reaches the machine's loopback.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
binary="$(realpath "$1")"
runs="${2:-10}"
test="${3:-fast_call_beside_a_slow_one}"
if [ "${PORT_CHURN_INSIDE:-}" != 1 ]; then
  if [ "$(id -u)" = 0 ]; then ns=(unshare -n); else ns=(unshare -rn); fi
  PORT_CHURN_INSIDE=1 exec "${ns[@]}" "$0" "$binary" "$runs" "$test"
fi
"$(PATH="$PATH:/usr/sbin:/sbin" command -v ip)" link set lo up
out="$(mktemp -d -t zelvane-port-churn-XXXXXX)"
python3 - <<'PY' &
import collections, resource, socket, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
low, high = map(int, open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
# bind(0) takes the odd half of the range first: hold nine in ten of them.
hold = min(hard - 100, (high - low) // 2 * 9 // 10)
pool = collections.deque()
def grab():
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", 0))
        pool.append(s)
    except OSError:
        s.close()
for _ in range(hold):
    grab()
while True:
    for _ in range(20):
        pool.popleft().close()
        grab()
    time.sleep(0.01)
PY
churn=$!
trap 'kill $churn' EXIT
sleep 3
pass=0 fail=0
for i in $(seq 1 "$runs"); do
  start=$SECONDS
  if "$here/../../tests/e2e/window/run_window_e2e.sh" --binary "$binary" --out "$out" "$test" >"$out/run-$i.log" 2>&1; then
    pass=$((pass + 1)) result=passed
  else
    fail=$((fail + 1)) result=FAILED
  fi
  echo "run $i: $result in $((SECONDS - start)) s"
done
echo "$pass passed, $fail failed (logs in $out)"
