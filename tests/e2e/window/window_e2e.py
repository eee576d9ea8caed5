"""End-to-end tests of the desktop window: the real program with the test
switch, driven by WebKitWebDriver under Xvfb. Each test starts its own
driver with its own XDG folders; screenshots go to the output folder."""

import argparse
import functools
import http.server
import json
import math
import os
import shutil
import struct
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import Driver, WebDriverError  # noqa: E402

TESTS = []


def test(fn):
    TESTS.append(fn)
    return fn


class Env:
    def __init__(self, binary, out, name):
        self.binary = binary
        self.out = out
        self.name = name
        self.root = tempfile.mkdtemp(prefix=f"zelvane-e2e-{name}-")
        self.data = os.path.join(self.root, "data")
        self.cache = os.path.join(self.root, "cache")
        self.drivers = []

    @property
    def data_folder(self):
        return os.path.join(self.data, "Zelvane", "QUARN1")

    def environ(self):
        env = dict(os.environ)
        # Painted without accelerated compositing: under Xvfb it is Mesa's
        # software GL, most of the web process's CPU for the same page.
        env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
        # The media framework's list of plugins made once for all the tests,
        # not once in each test's empty cache folder.
        env["GST_REGISTRY_1_0"] = os.path.abspath(os.path.join(self.out, os.pardir, "gstreamer-registry.bin"))
        env.update(XDG_DATA_HOME=self.data, XDG_CACHE_HOME=self.cache,
                   XDG_CONFIG_HOME=os.path.join(self.root, "config"))
        return env

    def start(self, *extra, page=True):
        args = ["--zelvane-test-switch"] + (["--zelvane-test-page"] if page else []) + list(extra)
        drv = Driver(self.binary, args, self.environ(),
                     os.path.join(self.out, f"{self.name}-driver.log"))
        self.drivers.append(drv)
        return drv

    def stop(self, drv):
        drv.close()
        self.drivers.remove(drv)

    def shot(self, drv, label):
        drv.screenshot(os.path.join(self.out, f"{self.name}-{label}.png"))

    def cleanup(self):
        for d in list(self.drivers):
            d.close()
        shutil.rmtree(self.root, ignore_errors=True)


def ready(drv):
    drv.wait_for("const s = document.getElementById('state'); return !!s && s.textContent === 'ready';")


def check(cond, what):
    if not cond:
        raise AssertionError(what)


@test
def round_trip_and_events(env):
    drv = env.start()
    ready(drv)
    check(drv.title() == "Zelvane test page", "title")
    check(drv.invoke("TestSwitch", "Echo", [1, "two", {"three": 3}]) == {"value": [1, "two", {"three": 3}]},
          "echo round trip")
    reply = drv.invoke("dispatch", "NoSuchOperation", [])
    check(reply.get("error", {}).get("text") == "localised action: unknown operation", f"dispatch reply {reply}")
    check(drv.invoke("Nowhere", "x", []).get("error", {}).get("text") == "bridge: unknown call target",
          "unknown target")
    # The event of a call reaches the page before the call's reply.
    order = drv.async_script(
        "const done = arguments[arguments.length - 1]; const seen = [];"
        "const off = window.zelvane.on('test-event', (p) => seen.push('event:' + p.call));"
        "window.zelvane.invoke({target: 'TestSwitch', method: 'EmitThenReply', args: ['c1']})"
        ".then((r) => { seen.push('reply:' + r.value); off(); done(seen); });")
    check(order == ["event:c1", "reply:c1"], f"event before reply: {order}")
    # The bridge object cannot be replaced or changed by the page.
    frozen = drv.script(
        "try { window.zelvane.invoke = null; } catch (e) {}"
        "try { window.zelvane = {}; } catch (e) {}"
        "return Object.isFrozen(window.zelvane) && typeof window.zelvane.invoke === 'function';")
    check(frozen, "window.zelvane is frozen")
    check(drv.script("return window.__testEvalRan") is False, "eval refused by the policy")
    env.shot(drv, "page")


@test
def first_events_of_the_start_arrive(env):
    drv = env.start()
    ready(drv)
    # The start's lock-screen state went out before the page's code ran;
    # the first handler of its name still gets it.
    first = drv.async_script(
        "const done = arguments[arguments.length - 1];"
        "window.zelvane.on('authentication-state', (p) => done(p));")
    check(isinstance(first, dict) and first.get("phase") == "locked", f"the start's first event: {first}")
    # No batch of the start met a page without its receiver.
    log_path = os.path.join(env.out, f"{env.name}-driver.log")
    with open(log_path, encoding="utf-8", errors="replace") as f:
        lost = [line for line in f if "a batch was not delivered" in line]
    check(not lost, f"batches lost at the start: {lost}")


@test
def fast_call_beside_a_slow_one(env):
    drv = env.start()
    ready(drv)
    drv.invoke("dispatch", "GetAuthenticationState", [])
    # The best of three tries, so a machine busy with other builds does not
    # decide; one slow call must never hold the others up.
    tries = []
    for _ in range(3):
        timing = drv.async_script(
            "const done = arguments[arguments.length - 1];"
            "const t0 = performance.now();"
            "const slow = window.zelvane.invoke({target: 'TestSwitch', method: 'Sleep', args: [1500]});"
            "window.zelvane.invoke({target: 'dispatch', method: 'GetAuthenticationState', args: []}).then((r) => {"
            "  const fast = performance.now() - t0;"
            "  slow.then(() => done({fast, slow: performance.now() - t0, reply: r}));"
            "});")
        check(timing["slow"] >= 1400, f"slow call took {timing['slow']:.1f} ms")
        tries.append(timing["fast"])
        if timing["fast"] < 100:
            break
    check(min(tries) < 100, f"fast calls took {tries} ms beside a slow one")


@test
def drop_becomes_file_drop(env):
    drv = env.start()
    ready(drv)
    drv.invoke("TestSwitch", "InjectDrop", [["file:///tmp/a%20b.mkv", "https://example.invalid/x",
                                             "file:///srv/media/%C3%A9t%C3%A9.mp4", "file:///bad/%FF.mp4"]])
    events = drv.wait_for("return window.__testEvents.filter((e) => e.name === 'file-drop');")
    check(events[0]["payload"] == {"paths": ["/tmp/a b.mkv", "/srv/media/\u00e9t\u00e9.mp4"]},
          f"file-drop payload {events}")


@test
def foreign_navigation_refused(env):
    drv = env.start()
    ready(drv)
    drv.script("window.location.href = 'http://127.0.0.1:9/elsewhere';")
    time.sleep(1.0)
    check(drv.url() == "zelvane://app/index.html", f"url after a foreign navigation: {drv.url()}")
    opened = drv.script("return window.open('http://127.0.0.1:9/popup') === null;")
    check(opened, "window.open refused")
    # Paths that leave the served folder, and unknown files, are not found.
    status = drv.async_script(
        "const done = arguments[arguments.length - 1];"
        "Promise.all(['ping.txt', '..%2Fping.txt', '%2E%2E%5Cping.txt', 'missing.txt'].map((p) =>"
        "  fetch('zelvane://app/' + p).then((r) => r.ok ? r.text() : 'status ' + r.status, () => 'refused')))"
        ".then(done);")
    check(status[0] == "pong\n", f"scheme fetch {status}")
    check(all(s != "pong\n" for s in status[1:]), f"confined paths {status}")


@test
def media_with_sound_starts_long_after_any_input(env):
    # The player starts its media once the library has answered, which on a
    # busy machine is long after the user pressed Play. The page loads
    # afresh here, so no script of the driver's (which counts as the user's
    # input) comes before the tone's start.
    folder = os.path.join(env.root, "tone")
    os.makedirs(folder)
    # One second of a quiet 440 Hz tone, served from loopback as the
    # library's media is.
    with wave.open(os.path.join(folder, "tone.wav"), "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(8000)
        f.writeframes(b"".join(struct.pack("<h", round(3000 * math.sin(2 * math.pi * 440 * i / 8000)))
                               for i in range(8000)))
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(QuietHandler, directory=folder))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        drv = env.start()
        ready(drv)
        tone = urllib.parse.quote(f"http://127.0.0.1:{server.server_address[1]}/tone.wav", safe="")
        drv.cmd("POST", "/url", {"url": f"zelvane://app/index.html?tone={tone}"})
        result = drv.wait_for("return window.__testTone;", 60)
        check(result == "started", f"the tone's start: {result}")
    finally:
        server.shutdown()
        server.server_close()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def placement_path(env):
    return os.path.join(env.data_folder, "window-placement-v1.json")


def read_placement(env):
    try:
        with open(placement_path(env)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


@test
def saved_placement_gives_the_rect(env):
    os.makedirs(env.data_folder, mode=0o700, exist_ok=True)
    with open(placement_path(env), "w") as f:
        json.dump({"version": 1, "x": 100, "y": 80, "width": 1000, "height": 700, "maximised": False}, f)
    drv = env.start()
    ready(drv)
    # The program sets the saved size and then the place, each in a turn of
    # its loop, so on a busy machine the place may follow the size a moment
    # later.
    want = {"x": 100, "y": 80, "width": 1000, "height": 700}
    deadline = time.monotonic() + 20
    while (rect := drv.window_rect()) != want and time.monotonic() < deadline:
        time.sleep(0.1)
    check(rect == want, f"rect {rect}")
    env.shot(drv, "placed")


@test
def moved_window_written_after_rest_and_on_close(env):
    drv = env.start()
    ready(drv)
    time.sleep(0.6)
    # The window may have moved (and its rest begun) at any time while the
    # driver's call ran: the earliest write is bounded from before the call,
    # the latest from its return.
    asked = time.monotonic()
    drv.set_window_rect(x=200, y=150, width=1100, height=760)
    moved = time.monotonic()
    written = None
    while time.monotonic() - moved < 3:
        p = read_placement(env)
        if p and p.get("x") == 200:
            written = time.monotonic()
            break
        time.sleep(0.02)
    check(written is not None, "the placement was not written after the move")
    check(written - asked >= 0.70, f"written {(written - asked) * 1000:.0f} ms after the move was asked for")
    check(written - moved <= 1.6, f"written {(written - moved) * 1000:.0f} ms after the move came to rest")
    check(read_placement(env) == {"version": 1, "x": 200, "y": 150, "width": 1100, "height": 760,
                                  "maximised": False}, f"file {read_placement(env)}")
    # A move just before closing is saved by the close, without the rest.
    drv.set_window_rect(x=300, y=160, width=1000, height=700)
    drv.cmd("DELETE", "/window")
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and (read_placement(env) or {}).get("x") != 300:
        time.sleep(0.05)
    check((read_placement(env) or {}).get("x") == 300, f"saved on close: {read_placement(env)}")
    check(placement_temporaries(env) == [], f"temporaries left: {placement_temporaries(env)}")


def placement_temporaries(env):
    try:
        names = os.listdir(env.data_folder)
    except OSError:
        return []
    return sorted(n for n in names if n.startswith(".window-placement-v1.json.") and n.endswith(".tmp"))


def program_pid(drv):
    """The program the driver started: its child process."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            # The name is in parentheses and may hold spaces: fields follow it.
            fields = stat[stat.rindex(")") + 2:].split()
            if int(fields[1]) == drv.proc.pid:
                return int(entry)
        time.sleep(0.1)
    raise AssertionError("the driver started no program")


def process_ended(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return True
    return stat[stat.rindex(")") + 2:].split()[0] in ("Z", "X")


@test
def termination_signals_close_as_the_window_does(env):
    import signal
    for number, (name, sig) in enumerate([("SIGTERM", signal.SIGTERM), ("SIGINT", signal.SIGINT)]):
        drv = env.start()
        ready(drv)
        time.sleep(0.6)
        x = 220 + 40 * number
        drv.set_window_rect(x=x, y=150, width=1100, height=760)
        pid = program_pid(drv)
        os.kill(pid, sig)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not process_ended(pid):
            time.sleep(0.05)
        check(process_ended(pid), f"{name}: the program is still running")
        # Saved by the close the signal started, without waiting for rest.
        check((read_placement(env) or {}).get("x") == x, f"{name}: placement {read_placement(env)}")
        check(placement_temporaries(env) == [], f"{name}: temporaries left: {placement_temporaries(env)}")
        env.stop(drv)


def poll_invoke(drv, target, method, args, until, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        reply = drv.invoke(target, method, args)
        if until(reply):
            return reply
        if time.monotonic() > deadline:
            raise AssertionError(f"{method}: last reply {reply}")
        time.sleep(0.2)


@test
def licence_acceptance_holds_after_restart(env):
    drv = env.start()
    ready(drv)
    state = drv.invoke("dispatch", "GetEULAState", [])["value"]
    check(state["documentId"] == "ZV-LEG-001" and state["documentVersion"] == "1.1", f"state {state}")
    check(state["content"].startswith("# Zelvane Software Licence Agreement"), "agreement text")
    accepted = poll_invoke(drv, "dispatch", "AcceptEULA", [], lambda r: not r.get("error"))
    check(accepted["value"]["accepted"] is True and accepted["value"]["required"] is False, f"accept {accepted}")
    env.shot(drv, "accepted")
    env.stop(drv)
    legal = os.path.join(env.data_folder, "legal")
    check(len([n for n in os.listdir(legal) if n.endswith(".json")]) == 1, "one record")
    drv = env.start()
    ready(drv)
    poll_invoke(drv, "dispatch", "GetEULAState", [], lambda r: r["value"]["accepted"] is True)


@test
def help_guide_and_dialog_answer(env):
    drv = env.start()
    ready(drv)
    check(drv.invoke("OpenHelpGuide", "", ["setup"]) == {"value": None}, "OpenHelpGuide")
    guide = os.path.join(env.cache, "Zelvane", "help", "Zelvane_Setup_and_User_Guide.html")
    check(os.path.isfile(guide) and (os.stat(guide).st_mode & 0o777) == 0o600, "the guide is written 0600")
    check(drv.invoke("TestSwitch", "Opened", [])["value"] == [guide], "the guide went to the opener")
    wrong = drv.invoke("OpenHelpGuide", "", ["Setup"])
    check(wrong.get("error", {}).get("text") == "unknown help guide: Setup", f"unknown guide {wrong}")
    mail = poll_invoke(drv, "OpenSupportEmail", "", [], lambda r: "not ready" not in str(r))
    check("no support address" in mail.get("error", {}).get("text", "") or mail == {"value": None}, f"mail {mail}")
    # A dialog answers from the test switch's queue; cancel answers "".
    drv.invoke("TestSwitch", "QueueDialogAnswer", ["/srv/media/films"])
    check(drv.invoke("dispatch", "ChooseWorkspaceFolder", []) == {"value": "/srv/media/films"}, "dialog answer")
    check(drv.invoke("dispatch", "ChooseRecoveryFile", []) == {"value": ""}, "cancelled dialog")
    requests = drv.invoke("TestSwitch", "DialogRequests", [])["value"]
    check(requests[0]["title"] == "Choose an empty folder for readable external-player media" and requests[0]["kind"] == "folder",
          f"dialog {requests[0]}")
    check(requests[1]["filters"] == [{"displayName": "Zelvane recovery file", "patterns": ["*.zlvrecovery"]}],
          f"filters {requests[1]}")


SANITIZER_REPORT = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


def wait_log_closed(log_path, timeout=60):
    """Waits until no process holds the log open: the program, started by
    the driver, writes to it until it has exited, its leak report last."""
    target = os.path.realpath(log_path)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        held = False
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                fds = os.listdir(f"/proc/{pid}/fd")
                held = any(os.readlink(f"/proc/{pid}/fd/{fd}") == target for fd in fds)
            except OSError:
                continue
            if held:
                break
        if not held:
            return
        time.sleep(0.2)
    raise AssertionError(f"a process still writes to {log_path} after the test")


def sanitizer_report(log_path, offset):
    """The first line of a sanitizer report written to the log after offset."""
    if not os.path.exists(log_path):
        return None
    wait_log_closed(log_path)
    with open(log_path, "rb") as f:
        f.seek(offset)
        text = f.read().decode("utf-8", errors="replace")
    return next((line for line in text.splitlines() if any(m in line for m in SANITIZER_REPORT)), None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("only", nargs="*")
    opts = parser.parse_args()
    os.makedirs(opts.out, exist_ok=True)
    failed = []
    for fn in TESTS:
        if opts.only and fn.__name__ not in opts.only:
            continue
        env = Env(opts.binary, opts.out, fn.__name__)
        log_path = os.path.join(opts.out, f"{fn.__name__}-driver.log")
        log_start = os.path.getsize(log_path) if os.path.exists(log_path) else 0
        start = time.monotonic()
        try:
            fn(env)
            env.cleanup()
            # The program's own stderr goes to the driver's log: a sanitizer
            # report there (a leak is written only as the program exits)
            # fails the test that ran it.
            report = sanitizer_report(log_path, log_start)
            check(not report, f"sanitizer report in {log_path}: {report}")
            print(f"PASS {fn.__name__} ({time.monotonic() - start:.1f} s)", flush=True)
        except (AssertionError, WebDriverError, Exception) as e:  # noqa: B014
            failed.append(fn.__name__)
            print(f"FAIL {fn.__name__}: {e}", flush=True)
            traceback.print_exc()
        finally:
            env.cleanup()
    if failed:
        print("failed: " + ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
