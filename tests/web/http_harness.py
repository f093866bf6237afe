"""relaydesk-mqtt's web face on the board double, and HTTP clients on
loopback (http.client, no outside library), for the web tests.

Every wait is bounded; every process started here is stopped here."""

import base64
import http.client
import json
import os
import re
import signal
import socket
import ssl
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mqtt"))

from mqtt_harness import Bridge, BridgeRecords, LOOPBACK, WAIT, frame, free_port, wait_until  # noqa: E402

# A 16c0:05df board of two relays (it reads its states: all off at start)
# and a 5131:2007 board with a serial number (its states are not known
# until switched).
FEATURE_BOARD = ("/dev/hidraw2", "1-3", "", "16c0:05df", "USBRelay2")
FEATURE_ID = "p-1-3"
FRAME_BOARD = ("/dev/hidraw1", "1-2", "LAB01")
FRAME_ID = "s-LAB01"
IDS = ["--ids", "5131:2007 16c0:05df"]


class WebDaemon(BridgeRecords):
    """The double with its web face on a port of its own, without a broker
    unless it is given one; port is the one it says it listens on."""

    def __init__(self, boards=(FEATURE_BOARD,), args=(), broker=None, listen=None, config_text=None,
                 folder=None, http=True):
        self.listen = listen or "%s:0" % LOOPBACK
        extra = list(IDS) + (["--http", self.listen] if http else []) + list(args)
        if config_text is not None:
            path = os.path.join(folder, "relaydesk-mqtt.conf")
            with open(path, "w") as f:
                f.write(config_text)
            os.chmod(path, 0o600)
            extra += ["--config", path]
        self.bridge = Bridge(broker, args=extra, boards=boards, broker_urls=[broker.url] if broker else [])
        self.port = None
        self.scheme = "http"

    def wait_listening(self):
        line = self.bridge.wait_log("http: listening on ")
        if not line:
            raise AssertionError("the web face did not start:\n" + "\n".join(self.bridge.log()))
        for text in self.bridge.log():
            found = re.search(r"listening on (https?)://[^ ]*:(\d+)", text)
            if found:
                self.scheme, self.port = found.group(1), int(found.group(2))
        return self

    def exit_code(self):
        """The exit code of a daemon that ends by itself."""
        self.bridge.process.wait(WAIT)
        return self.bridge.stop()

    def stop(self):
        return self.bridge.stop(signal.SIGTERM)

    def features(self, since=0):
        return self.bridge.features(since)

    def log(self):
        return self.bridge.log()

    def connection(self, context=None):
        if self.scheme == "https":
            return http.client.HTTPSConnection(LOOPBACK, self.port, timeout=WAIT, context=context)
        return http.client.HTTPConnection(LOOPBACK, self.port, timeout=WAIT)


class Answer:
    def __init__(self, response):
        self.status = response.status
        self.headers = response.headers
        self.body = response.read()

    def json(self):
        return json.loads(self.body)


def request(daemon, method, path, body=None, headers=None, connection=None, auth=None):
    """One request, on its own connection unless one is given."""
    own = connection is None
    connection = connection or daemon.connection()
    headers = dict(headers or {})
    if auth:
        headers["Authorization"] = "Basic " + base64.b64encode(("%s:%s" % auth).encode()).decode()
    try:
        connection.request(method, path, body=body, headers=headers)
        return Answer(connection.getresponse())
    finally:
        if own:
            connection.close()


class EventStream:
    """GET /api/events read on a thread of its own: every event's JSON as it
    comes, in order, and the comments."""

    def __init__(self, daemon, headers=None):
        self.events = []
        self.lock = threading.Condition()
        self.connection = daemon.connection()
        self.connection.request("GET", "/api/events", headers=headers or {})
        self.response = self.connection.getresponse()
        self.status = self.response.status
        self.headers = self.response.headers
        self.closed = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        if self.status == 200:
            self.thread.start()

    def _read(self):
        try:
            while True:
                line = self.response.readline()
                if not line:
                    break
                line = line.decode("utf-8").rstrip("\n")
                if line.startswith("data: "):
                    with self.lock:
                        self.events.append(json.loads(line[6:]))
                        self.lock.notify_all()
        except Exception:  # noqa: BLE001 - the stream was cut: the end of its events
            pass
        with self.lock:
            self.closed = True
            self.lock.notify_all()

    def mark(self):
        with self.lock:
            return len(self.events)

    def wait(self, predicate, since=0, timeout=WAIT):
        """The first event from since on that predicate takes."""
        with self.lock:
            found = []

            def match():
                found[:] = [e for e in self.events[since:] if predicate(e)]
                return found or self.closed

            self.lock.wait_for(match, timeout)
            return found[0] if found else None

    def wait_count(self, count, since=0, timeout=WAIT):
        with self.lock:
            self.lock.wait_for(lambda: len(self.events) - since >= count or self.closed, timeout)
            return list(self.events[since:])

    def close(self):
        try:
            self.connection.sock.shutdown(socket.SHUT_RDWR)
        except (OSError, AttributeError):
            pass
        self.connection.close()
        self.thread.join(WAIT) if self.thread.is_alive() else None


class WebTest:
    """A mixin for unittest.TestCase: a folder for each test, and every
    daemon and stream started stopped at its end."""

    def setUp(self):
        self._folder = tempfile.TemporaryDirectory(prefix="relaydesk-web-")
        self.folder = self._folder.name
        self._daemons = []
        self._streams = []

    def tearDown(self):
        for stream in self._streams:
            stream.close()
        for daemon in self._daemons:
            daemon.bridge.stop(signal.SIGKILL)
        self._folder.cleanup()

    def daemon(self, *args, wait=True, **kwargs):
        kwargs.setdefault("folder", self.folder)
        daemon = WebDaemon(*args, **kwargs)
        self._daemons.append(daemon)
        return daemon.wait_listening() if wait else daemon

    def stream(self, daemon, headers=None):
        stream = EventStream(daemon, headers)
        self._streams.append(stream)
        return stream
