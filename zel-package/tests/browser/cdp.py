"""Drives headless Chromium over the DevTools protocol, for the report's tests.

A small client on websocket-client: start the browser with a throwaway
profile, open a page, evaluate JavaScript in it, move and click the mouse,
type, take screenshots, and collect what the page reports as an error (console
errors, uncaught exceptions, log entries) and every request it makes. Every
wait has a deadline: a page that never gets ready fails with a timeout instead
of hanging the test run.
"""

import base64
import ctypes
import itertools
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import zlib

import websocket

# Waits longer than this fail the call that waited.
TIMEOUT = 30.0


class CdpError(RuntimeError):
    pass


class Connection:
    """One DevTools websocket: numbered commands, with the events that arrive
    in between handed to a listener."""

    def __init__(self, port, path, on_event=None):
        # The browser is local: the connection is made here so that
        # websocket-client never sends it to a proxy named by http_proxy.
        # Chromium refuses websocket clients that send an Origin it was not
        # told to allow; websocket-client sends one unless told not to.
        stream = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self._socket = websocket.create_connection(f"ws://127.0.0.1:{port}{path}", timeout=TIMEOUT,
                                                   socket=stream, suppress_origin=True)
        self._ids = itertools.count(1)
        self._on_event = on_event

    def send(self, method, timeout=TIMEOUT, **params):
        command = next(self._ids)
        self._socket.send(json.dumps({"id": command, "method": method, "params": params}))
        deadline = time.monotonic() + timeout
        while True:
            message = self._receive(deadline, method)
            if message.get("id") == command:
                if "error" in message:
                    raise CdpError(f"{method}: {message['error'].get('message')}")
                return message.get("result", {})
            self._dispatch(message)

    def wait_for_event(self, method, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            message = self._receive(deadline, method)
            self._dispatch(message)
            if message.get("method") == method:
                return message.get("params", {})

    def _receive(self, deadline, waiting_for):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"no answer to {waiting_for} in time")
        self._socket.settimeout(left)
        try:
            return json.loads(self._socket.recv())
        except websocket.WebSocketTimeoutException:
            raise TimeoutError(f"no answer to {waiting_for} in time") from None

    def _dispatch(self, message):
        if "method" in message and self._on_event:
            self._on_event(message["method"], message.get("params", {}))

    def close(self):
        self._socket.close()


class Browser:
    """A headless Chromium with its own profile directory, removed on close."""

    def __init__(self, executable="/usr/bin/chromium", timeout=TIMEOUT):
        self._profile = tempfile.mkdtemp(prefix="zel-chromium-")
        self._log = open(os.path.join(self._profile, "chromium.log"), "w+b")
        self._process = subprocess.Popen(
            [executable, "--headless=new", "--remote-debugging-port=0", f"--user-data-dir={self._profile}",
             # The tests run as root in containers, where Chromium's sandbox
             # cannot start; the pages opened are our own reports.
             "--no-sandbox",
             "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run", "--disable-sync",
             "--disable-background-networking", "--disable-component-update", "--hide-scrollbars",
             "about:blank"],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        self._connection = None
        try:
            self._port, browser_path = self._wait_for_port(timeout)
            self._connection = Connection(self._port, browser_path)
        except BaseException:
            self.close()
            raise

    def _wait_for_port(self, timeout):
        # Chromium writes the port it chose, then the browser's websocket
        # path, into DevToolsActivePort once it listens; a file read while it
        # is being written does not match yet.
        active = os.path.join(self._profile, "DevToolsActivePort")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self._process.poll() is not None:
                self._log.seek(0)
                raise CdpError(f"chromium exited with status {self._process.returncode}:\n"
                               + self._log.read().decode(errors="replace")[-2000:])
            try:
                with open(active) as file:
                    written = re.fullmatch(r"(\d+)\n(/devtools/browser/[0-9a-f-]{36})\n?", file.read())
                if written:
                    return int(written[1]), written[2]
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        raise TimeoutError("chromium did not open its DevTools port in time")

    def new_page(self, width=1300, height=1000):
        target = self._connection.send("Target.createTarget", url="about:blank")["targetId"]
        return Page(self, target, self._port, width, height)

    def close_target(self, target):
        self._connection.send("Target.closeTarget", targetId=target)

    def close(self):
        if self._connection:
            try:
                self._connection.send("Browser.close", timeout=5)
            except (CdpError, OSError, TimeoutError, websocket.WebSocketException):
                pass
            self._connection.close()
            self._connection = None
        try:
            self._process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        self._log.close()
        shutil.rmtree(self._profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


def _die_with_parent():
    # Linux's PR_SET_PDEATHSIG: should the tests be killed (a CTest timeout)
    # before they close the browser, the kernel kills it too.
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)


class Page:
    """One tab. `problems` collects console errors, uncaught exceptions, error
    log entries and every request that is not a file:// or data: URL."""

    def __init__(self, browser, target, port, width, height):
        self._browser = browser
        self._target = target
        self.problems = []
        self._connection = Connection(port, f"/devtools/page/{target}", self._event)
        for domain in ("Page", "Runtime", "Log", "Network"):
            self._connection.send(f"{domain}.enable")
        self._connection.send("Emulation.setDeviceMetricsOverride", width=width, height=height,
                              deviceScaleFactor=1, mobile=False)

    def _event(self, method, params):
        if method == "Runtime.consoleAPICalled" and params["type"] == "error":
            text = " ".join(str(arg.get("value", arg.get("description", ""))) for arg in params["args"])
            self.problems.append("console: " + text)
        elif method == "Runtime.exceptionThrown":
            details = params["exceptionDetails"]
            self.problems.append("page error: " + details.get("exception", {}).get("description", details["text"]))
        elif method == "Log.entryAdded" and params["entry"]["level"] == "error":
            self.problems.append("log: " + params["entry"]["text"])
        elif method == "Network.requestWillBeSent":
            url = params["request"]["url"]
            if not url.startswith(("file://", "data:")):
                self.problems.append("request: " + url)

    def open(self, url, timeout=TIMEOUT):
        """Navigates and waits for the load event."""
        result = self._connection.send("Page.navigate", url=url)
        if "errorText" in result:
            raise CdpError(f"cannot open {url}: {result['errorText']}")
        self._connection.wait_for_event("Page.loadEventFired", timeout)

    def evaluate(self, expression, timeout=TIMEOUT):
        """The value of a JavaScript expression (awaited if a promise), as
        JSON; an exception in the page raises CdpError."""
        result = self._connection.send("Runtime.evaluate", timeout, expression=expression,
                                       returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            raise CdpError(details.get("exception", {}).get("description", details["text"]))
        return result["result"].get("value")

    def wait_for(self, expression, timeout=TIMEOUT):
        """Waits until the expression is truthy and returns its value."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.evaluate(expression, max(deadline - time.monotonic(), 0.1))
            if value:
                return value
            if time.monotonic() > deadline:
                raise TimeoutError(f"still false: {expression}")
            time.sleep(0.02)

    def centre(self, selector, index=0):
        """Scrolls the element that matches (the first, or the one at index)
        into view and returns its centre in the viewport."""
        box = self.evaluate(f"""(() => {{
            const node = document.querySelectorAll({json.dumps(selector)})[{int(index)}];
            if (!node) throw new Error("no element {int(index)} matches " + {json.dumps(selector)});
            node.scrollIntoView({{block: "nearest", inline: "nearest"}});
            const r = node.getBoundingClientRect();
            return [r.x + r.width / 2, r.y + r.height / 2];
        }})()""")
        return box[0], box[1]

    def move_mouse(self, x, y):
        self._mouse("mouseMoved", x, y)

    def hover(self, selector, index=0):
        self.move_mouse(*self.centre(selector, index))

    def click(self, x, y):
        self.move_mouse(x, y)
        self._mouse("mousePressed", x, y, button="left", buttons=1, clickCount=1)
        self._mouse("mouseReleased", x, y, button="left", buttons=0, clickCount=1)

    def _mouse(self, kind, x, y, **extra):
        self._connection.send("Input.dispatchMouseEvent", type=kind, x=x, y=y, **extra)

    def type(self, selector, text):
        """Focuses an element and types the text one key at a time."""
        self.evaluate(f"document.querySelector({json.dumps(selector)}).focus()")
        for character in text:
            self._connection.send("Input.dispatchKeyEvent", type="keyDown", text=character, key=character)
            self._connection.send("Input.dispatchKeyEvent", type="keyUp", key=character)

    def screenshot(self, timeout=TIMEOUT):
        """The viewport as PNG bytes."""
        data = self._connection.send("Page.captureScreenshot", timeout, format="png")["data"]
        return base64.b64decode(data)

    def metrics(self):
        self._connection.send("Performance.enable")
        return {m["name"]: m["value"] for m in self._connection.send("Performance.getMetrics")["metrics"]}

    def close(self):
        self._connection.close()
        try:
            self._browser.close_target(self._target)
        except (CdpError, OSError, TimeoutError, websocket.WebSocketException):
            pass


def png_pixels(png):
    """Decodes an 8-bit RGB or RGBA PNG (what Chromium writes) into its width,
    height and rows of RGB triples."""
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    position, data = 8, []
    while position < len(png):
        length, kind = struct.unpack(">I4s", png[position:position + 8])
        body = png[position + 8:position + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour not in (2, 6) or interlace:
                raise ValueError(f"unsupported PNG: depth {depth}, colour type {colour}, interlace {interlace}")
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            data.append(body)
        position += 12 + length
    raw = zlib.decompress(b"".join(data))
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, row = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        _unfilter(kind, row, previous, channels)
        rows.append([tuple(row[x:x + 3]) for x in range(0, stride, channels)])
        previous = row
    return width, height, rows


def _unfilter(kind, row, previous, channels):
    if kind == 0:
        return
    if kind == 2:  # Up
        row[:] = bytes((a + b) & 0xFF for a, b in zip(row, previous))
        return
    for i in range(len(row)):
        left = row[i - channels] if i >= channels else 0
        up = previous[i]
        if kind == 1:
            row[i] = (row[i] + left) & 0xFF
        elif kind == 3:
            row[i] = (row[i] + ((left + up) >> 1)) & 0xFF
        elif kind == 4:
            up_left = previous[i - channels] if i >= channels else 0
            estimate = left + up - up_left
            a, b, c = abs(estimate - left), abs(estimate - up), abs(estimate - up_left)
            row[i] = (row[i] + (left if a <= b and a <= c else up if b <= c else up_left)) & 0xFF
        else:
            raise ValueError(f"unknown PNG filter {kind}")
