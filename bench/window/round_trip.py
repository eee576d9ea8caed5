"""The bridge's cost: a no-op call (the test switch's Echo) from the page
and back, beside a fetch of a small file of the app scheme (the test page's
style sheet), in alternating blocks, in the real window under Xvfb. Prints the median
and p90 of each and their ratio.

Run it with the program built with the test switch:
    tests/e2e/xvfb_session.sh python3 -- python3 bench/window/round_trip.py \
        --binary build/src/app/zelvane_testswitch
"""

import argparse
import os
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "e2e", "window"))
from window_e2e import Env, ready  # noqa: E402

MEASURE = """
const done = arguments[arguments.length - 1];
const rounds = arguments[0];
(async () => {
  const call = [], fetches = [];
  for (let i = 0; i < 20; i++) {  // warm both paths up
    await window.zelvane.invoke({target: 'TestSwitch', method: 'Echo', args: []});
    await (await fetch('test.css', {cache: 'no-store'})).text();
  }
  // The page's clock is coarse (a millisecond here), so each sample is
  // the mean of a block of 25 calls made one after another.
  for (let i = 0; i < rounds; i++) {
    let t0 = performance.now();
    for (let k = 0; k < 25; k++) await window.zelvane.invoke({target: 'TestSwitch', method: 'Echo', args: []});
    call.push((performance.now() - t0) / 25);
    t0 = performance.now();
    for (let k = 0; k < 25; k++) await (await fetch('test.css', {cache: 'no-store'})).text();
    fetches.push((performance.now() - t0) / 25);
  }
  done({call, fetches});
})();
"""


def quantile(values, q):
    s = sorted(values)
    return s[min(len(s) - 1, int(q * len(s)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--rounds", type=int, default=40)
    opts = parser.parse_args()
    out = tempfile.mkdtemp(prefix="zelvane-round-trip-")
    env = Env(os.path.abspath(opts.binary), out, "round_trip")
    try:
        drv = env.start()
        ready(drv)
        r = drv.async_script(MEASURE, opts.rounds)
        call, fetches = r["call"], r["fetches"]
        cm, fm = quantile(call, 0.5), quantile(fetches, 0.5)
        print(f"no-op call: median {cm:.3f} ms, p90 {quantile(call, 0.9):.3f} ms")
        print(f"scheme fetch: median {fm:.3f} ms, p90 {quantile(fetches, 0.9):.3f} ms")
        print(f"ratio of medians: {cm / fm:.2f} (goal at most 2)")
    finally:
        env.cleanup()


if __name__ == "__main__":
    main()
