"""A small WebDriver client over HTTP, from the standard library alone:
starts chromedriver with a headless Chromium and speaks to it on the
loopback address. Used by the gallery's browser test and its benchmark."""

import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request


# The WebDriver codes of the keys the tests press.
KEYS = {"Tab": "\ue004", "Enter": "\ue007", "Escape": "\ue00c", "Space": "\ue00d", "End": "\ue010",
        "Home": "\ue011", "ArrowLeft": "\ue012", "ArrowUp": "\ue013", "ArrowRight": "\ue014",
        "ArrowDown": "\ue015", "Shift": "\ue008"}


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.error = error


def find_browser():
    """The Chromium and chromedriver to use: PELORIN_CHROMIUM and
    PELORIN_CHROMEDRIVER when set, else the first found on PATH. None for
    what is missing."""
    chromium = os.environ.get("PELORIN_CHROMIUM") or next(
        (p for p in map(shutil.which, ("chromium", "chromium-browser", "google-chrome")) if p), None)
    driver = os.environ.get("PELORIN_CHROMEDRIVER") or shutil.which("chromedriver")
    return chromium, driver


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Browser:
    """One headless Chromium session, ended by close() (or `with`)."""

    def __init__(self, chromium, driver, width=1100, height=900, wrapper=()):
        """`wrapper`: a command that runs chromedriver, and so the browser
        (such as taskset -c 0)."""
        self.profile = tempfile.mkdtemp(prefix="pelorin-chromium-")
        self.port = free_port()
        self.driver = subprocess.Popen([*wrapper, driver, f"--port={self.port}", "--allowed-ips=127.0.0.1"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{self.port}"
        self.session = None
        try:
            self._wait_ready()
            args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--disable-default-apps", "--disable-extensions", f"--user-data-dir={self.profile}",
                    f"--window-size={width},{height}"]
            if hasattr(os, "geteuid") and os.geteuid() == 0:
                args.append("--no-sandbox")  # Chromium refuses to run as root with its sandbox
            caps = {"browserName": "chrome",
                    "goog:chromeOptions": {"binary": chromium, "args": args},
                    "goog:loggingPrefs": {"browser": "ALL"}}
            value = self._call("POST", "/session", {"capabilities": {"alwaysMatch": caps}})
            self.session = value["sessionId"]
        except BaseException:
            self.close()
            raise

    def _wait_ready(self):
        deadline = time.monotonic() + 30
        while True:
            try:
                if self._call("GET", "/status").get("ready"):
                    return
            except (OSError, WebDriverError):
                pass
            if time.monotonic() > deadline or self.driver.poll() is not None:
                raise RuntimeError("chromedriver did not start")
            time.sleep(0.1)

    def _call(self, method, path, body=None, timeout=120):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            try:
                value = json.loads(e.read()).get("value", {})
            except ValueError:
                value = {}
            raise WebDriverError(e.code, value.get("error", ""), value.get("message", "")) from None

    def _session(self, method, path, body=None, timeout=120):
        return self._call(method, f"/session/{self.session}{path}", body, timeout)

    def open(self, url):
        self._session("POST", "/url", {"url": url})

    def run(self, script, *args):
        """Runs the body of a function in the page; returns its value."""
        return self._session("POST", "/execute/sync", {"script": script, "args": list(args)})

    def wait_for(self, script, timeout=60, *args):
        """Runs `script` until it returns something true; returns that."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.run(script, *args)
            if value:
                return value
            if time.monotonic() > deadline:
                raise TimeoutError(f"page never gave: {script}")
            time.sleep(0.05)

    def back(self):
        self._session("POST", "/back", {})

    def forward(self):
        self._session("POST", "/forward", {})

    def refresh(self):
        self._session("POST", "/refresh", {})

    def url(self):
        return self._session("GET", "/url")

    def keys(self, *names):
        """Presses and releases each key in turn, as a person would, on
        whatever has the focus: a character, or a name in KEYS."""
        actions = []
        for name in names:
            value = KEYS.get(name, name)
            actions += [{"type": "keyDown", "value": value}, {"type": "keyUp", "value": value}]
        self._session("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})

    def click(self, css):
        """Clicks the element that `css` selects, as a mouse would."""
        element = self._session("POST", "/element", {"using": "css selector", "value": css})
        self._session("POST", f"/element/{next(iter(element.values()))}/click", {})

    def window_size(self, width, height):
        self._session("POST", "/window/rect", {"width": width, "height": height})

    def devtools(self, command, params):
        """A command of the browser's own protocol (Chromium's)."""
        return self._session("POST", "/goog/cdp/execute", {"cmd": command, "params": params})

    def logs(self):
        """The browser's console messages since the last call."""
        return self._session("POST", "/se/log", {"type": "browser"}) or []

    def alert_text(self):
        """The text of an open alert, or None."""
        try:
            return self._session("GET", "/alert/text")
        except WebDriverError as e:
            if e.error == "no such alert":
                return None
            raise

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self._session("GET", "/screenshot")))

    def close(self):
        try:
            if self.session:
                self._call("DELETE", f"/session/{self.session}", timeout=30)
        except (OSError, WebDriverError):
            pass
        self.session = None
        if self.driver.poll() is None:
            self.driver.terminate()
            try:
                self.driver.wait(10)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
