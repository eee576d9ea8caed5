"""A small W3C WebDriver client over plain HTTP, for WebKitWebDriver on loopback."""

import base64
import json
import os
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request


class WebDriverError(Exception):
    pass


def free_port():
    # Bound, read and released: nothing else can take it before the driver
    # binds it only because the session's loopback is its own (see
    # tests/e2e/xvfb_session.sh).
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    """One WebKitWebDriver process and one session on it."""

    # A session starts the program and its web process; on a loaded machine
    # that takes well over half a minute now and then (the page's own window
    # tests give it the same two minutes).
    def __init__(self, binary, args, env, log_path, timeout=120):
        self.port = free_port()
        self.log = open(log_path, "ab")
        # A group of its own: a session that fails to start may leave the
        # program it launched running, still writing to the log.
        self.proc = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1"],
            env=env, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.base = f"http://127.0.0.1:{self.port}"
        self.session = None
        try:
            self._start(binary, args, timeout)
        except BaseException:
            self._kill_group()
            raise

    def _start(self, binary, args, timeout):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self._request("GET", "/status")
                break
            except (urllib.error.URLError, ConnectionError, OSError):
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise WebDriverError("WebKitWebDriver did not start")
                time.sleep(0.1)
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        value = self._request("POST", "/session", caps, timeout=timeout)
        self.session = value["sessionId"]

    def _kill_group(self):
        """Ends the driver and whatever it started, and closes the log."""
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)  # what outlived the driver
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.log.close()

    def _request(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                payload = json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read() or b"{}")
            value = payload.get("value", {})
            raise WebDriverError(f"{method} {path}: {value.get('error')}: {value.get('message')}")
        return payload.get("value")

    def cmd(self, method, path, body=None, timeout=30):
        return self._request(method, f"/session/{self.session}{path}", body, timeout)

    def script(self, source, *args):
        return self.cmd("POST", "/execute/sync", {"script": source, "args": list(args)})

    def async_script(self, source, *args, timeout=30):
        """Runs an async script: the last argument is the callback."""
        return self.cmd("POST", "/execute/async", {"script": source, "args": list(args)}, timeout=timeout)

    def invoke(self, target, method, args=None, task_id=None, timeout=30):
        """One bridge call from the page; the {value, error} the page got."""
        return self.async_script(
            "const done = arguments[arguments.length - 1];"
            "const [target, method, args, taskId] = arguments;"
            "window.zelvane.invoke({target, method, args, taskId}).then(done, (e) => done({thrown: String(e)}));",
            target, method, args, task_id, timeout=timeout)

    def url(self):
        return self.cmd("GET", "/url")

    def title(self):
        return self.cmd("GET", "/title")

    def window_rect(self):
        return self.cmd("GET", "/window/rect")

    def set_window_rect(self, **rect):
        return self.cmd("POST", "/window/rect", rect)

    def screenshot(self, path):
        # Without accelerated compositing the screenshot waits for the
        # page's next paint, which a page at rest never makes: a transparent
        # outline toggled meanwhile gives it one without changing a pixel.
        self.script("const root = document.documentElement;"
                    "window.__zelvaneE2EPaint = setInterval(() => {"
                    " root.style.outline = root.style.outline ? '' : '1px solid transparent'; }, 50);")
        try:
            data = self.cmd("GET", "/screenshot")
        finally:
            try:
                self.script("clearInterval(window.__zelvaneE2EPaint); document.documentElement.style.outline = '';")
            except WebDriverError:
                pass
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def wait_for(self, source, timeout=20, *args):
        deadline = time.monotonic() + timeout
        while True:
            try:
                value = self.script(source, *args)
                if value:
                    return value
            except WebDriverError:
                pass
            if time.monotonic() > deadline:
                raise WebDriverError(f"timed out waiting for: {source}")
            time.sleep(0.1)

    def close(self):
        try:
            if self.session:
                self._request("DELETE", f"/session/{self.session}", timeout=20)
        except Exception:
            pass
        finally:
            self.session = None
            # Only the driver: a program that outlives its ended session is
            # a fault the test's clean-up check must still see.
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.log.close()
