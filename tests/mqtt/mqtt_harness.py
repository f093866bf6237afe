"""A mosquitto broker on loopback, relaydesk-mqtt on the HID and monitor
doubles, and MQTT clients that are not ours, for the bridge's tests.

Every wait is bounded; every process started here is stopped here."""

import atexit
import fcntl
import json
import os
import pwd
import random
import signal
import socket
import subprocess
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

DOUBLE = os.environ.get("RELAYDESK_MQTT_DOUBLE", "")
DAEMON = os.environ.get("RELAYDESK_MQTT", "")
MOSQUITTO = os.environ.get("MOSQUITTO") or "/usr/sbin/mosquitto"
LOOPBACK = "127.0.0.1"
# The longest any single wait of a test takes: every wait ends as soon as
# what it waits for comes, so this is only a guard against a hang, long
# enough for a machine whose every core is busy.
WAIT = 30.0


def _ephemeral_ports():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


# The ports free_port gave in this process: none is given twice, as the
# servers a test starts may bind theirs only after it asked for all of them.
_given_ports = set()
# A lock file for each of them, held until this process ends, so that the
# tests running side by side, each its own process, do not give one port
# twice either (a cluster's nodes start seconds after their ports were
# given, and a killed node is started again on its own).
_PORT_LOCKS = os.path.join(tempfile.gettempdir(), "relaydesk-test-ports-%d" % os.getuid())
_held_locks = []


def _reserve(port):
    """True when no other process holds port; it is held for this one."""
    try:
        os.makedirs(_PORT_LOCKS, mode=0o700, exist_ok=True)
        fd = os.open(os.path.join(_PORT_LOCKS, str(port)), os.O_RDWR | os.O_CREAT, 0o600)
    except OSError:
        return True  # no folder for the locks: the bind below is all the check there is
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _held_locks.append((fd, port))
    return True


@atexit.register
def _release_ports():
    # Removed while still held: no other process takes a port before this
    # one has let it go, and the folder does not fill over the runs.
    for fd, port in _held_locks:
        try:
            os.unlink(os.path.join(_PORT_LOCKS, str(port)))
        except OSError:
            pass
        os.close(fd)


def free_port():
    """A loopback port no one listens on, for a server a test starts. It is
    taken below the kernel's range for outgoing connections: a port from
    that range (what binding port 0 gives) may be taken by any client's
    connection between this look and the server's start, which with many
    tests side by side happens. A port is given once a process: a cluster's
    nodes are given all their ports before the first one starts."""
    low, high = _ephemeral_ports()
    first, last = (10000, low - 1) if low - 1 - 10000 >= 1000 else (high + 1, 65535)
    for _ in range(200):
        port = random.randint(first, last)
        if port in _given_ports or not _reserve(port):
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind((LOOPBACK, port))
            except OSError:
                continue
            _given_ports.add(port)
            return port
    raise RuntimeError("no free loopback port between %d and %d" % (first, last))


def frame(relay, on):
    """The report the board gets for one relay command, as the double prints it."""
    state = 1 if on else 0
    return "00 A0 %02X %02X %02X" % (relay, state, (0xA0 + relay + state) & 0xFF)


def pump(source, sink):
    """Copies what source receives to sink until either end closes, then
    shuts both down: one direction of a test's TCP proxy."""
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    for s in (source, sink):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class LoopbackServer:
    """A TCP server of a test's own on a free loopback port: serve(conn) is
    called on a thread of its own for each connection it takes; close()
    stops taking them and closes every socket it took or opened. What a
    broker double, a proxy that cuts a link or holds connections, has in
    common."""

    def __init__(self):
        self.lock = threading.Lock()
        self.closed = threading.Event()
        self._sockets = []
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind((LOOPBACK, free_port()))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.url = "mqtt://%s:%d" % (LOOPBACK, self.port)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return  # closed
            self.track(conn)
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        raise NotImplementedError

    def track(self, sock):
        """sock is closed by drop() and close()."""
        with self.lock:
            self._sockets.append(sock)

    def pipe(self, conn, upstream):
        """What each sends to the other, until either closes."""
        self.track(upstream)
        conn.settimeout(None)
        upstream.settimeout(None)
        threading.Thread(target=pump, args=(upstream, conn), daemon=True).start()
        pump(conn, upstream)

    def drop(self):
        """Closes every connection taken or opened so far."""
        with self.lock:
            sockets, self._sockets = self._sockets, []
        for sock in sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()

    def close(self):
        self.closed.set()
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
        except OSError:
            pass
        self.listener.close()
        self.drop()


class HoldingProxy(LoopbackServer):
    """A broker that is slow to answer: it takes each connection and holds
    it, unanswered, for hold seconds before it passes it on to target_port
    (what the client sent waits meanwhile); with no target_port it holds
    every connection until close(), as a cluster node does while the
    cluster elects. taken counts the connections it took."""

    def __init__(self, target_port=None, hold=0.0):
        self.target_port = target_port
        self.hold = hold
        self.taken = 0
        super().__init__()

    def serve(self, conn):
        with self.lock:
            self.taken += 1
        if self.target_port is None or self.closed.wait(self.hold):
            return
        try:
            upstream = socket.create_connection((LOOPBACK, self.target_port), timeout=WAIT)
        except OSError:
            conn.close()
            return
        self.pipe(conn, upstream)


def read_exactly(sock, count):
    """count bytes from sock; OSError when the peer closes before."""
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise OSError("closed")
        data += chunk
    return data


def read_packet(sock):
    """One MQTT control packet from sock: its first byte, its remaining
    length as sent (1 to 4 bytes) and the rest of the packet."""
    head = read_exactly(sock, 1)
    length, shift, raw = 0, 0, b""
    while True:
        byte = read_exactly(sock, 1)
        raw += byte
        length |= (byte[0] & 0x7F) << shift
        shift += 7
        if not byte[0] & 0x80:
            break
    return head, raw, read_exactly(sock, length)


def wait_until(predicate, timeout=WAIT, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class Broker:
    """mosquitto on a free loopback port, with its own folder; persistence on,
    so that sessions and queued messages survive a restart as they do on an
    installed broker."""

    def __init__(self, folder, extra="", allow_anonymous=True):
        self.folder = folder
        self.port = free_port()
        self.conf = os.path.join(folder, "mosquitto.conf")
        self.extra = extra
        self.allow_anonymous = allow_anonymous
        self.process = None
        self.log = os.path.join(folder, "mosquitto.log")

    def write_conf(self):
        with open(self.conf, "w") as f:
            # Started by root, mosquitto would change to its own user, which
            # may not read the test's folder.
            f.write("user %s\n" % pwd.getpwuid(os.getuid()).pw_name)
            f.write("listener %d %s\n" % (self.port, LOOPBACK))
            f.write("allow_anonymous %s\n" % ("true" if self.allow_anonymous else "false"))
            f.write("persistence true\npersistence_location %s/\n" % self.folder)
            f.write("log_dest file %s\nlog_type all\n" % self.log)
            f.write(self.extra)

    def start(self):
        self.write_conf()
        self.process = subprocess.Popen([MOSQUITTO, "-c", self.conf], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        if not wait_until(self._listening):
            self.stop()
            raise RuntimeError("mosquitto did not start: " + open(self.log).read()[-2000:])

    def _listening(self):
        if self.process.poll() is not None:
            raise RuntimeError("mosquitto ended: " + open(self.log).read()[-2000:])
        try:
            with socket.create_connection((LOOPBACK, self.port), timeout=0.2):
                return True
        except OSError:
            return False

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(WAIT)
        self.process = None

    @property
    def url(self):
        return "mqtt://%s:%d" % (LOOPBACK, self.port)


class Client:
    """A paho-mqtt client that keeps every message it gets."""

    def __init__(self, broker, topics=("#",), client_id="", setup=None):
        self.messages = []
        self.lock = threading.Condition()
        self.client = mqtt.Client(client_id=client_id, clean_session=True)
        if setup:
            setup(self.client)  # TLS, a user name
        self.client.on_message = self._on_message
        subscribed = threading.Event()
        self.client.on_subscribe = lambda *a: subscribed.set()
        self.client.connect(LOOPBACK, broker.port, keepalive=30)
        self.client.loop_start()
        if topics:
            self.client.subscribe([(t, 1) for t in topics])
            if not subscribed.wait(WAIT):
                raise RuntimeError("no SUBACK")

    def _on_message(self, client, userdata, message):
        with self.lock:
            self.messages.append((message.topic, message.payload.decode("utf-8", "replace"),
                                  bool(message.retain)))
            self.lock.notify_all()

    def publish(self, topic, payload, retain=False, qos=1):
        info = self.client.publish(topic, payload, qos=qos, retain=retain)
        info.wait_for_publish(WAIT)
        return info

    def wait(self, topic, payload=None, since=0, timeout=WAIT):
        """The first message on topic (with payload, when given) from index
        since on; None when none comes in time."""
        end = time.monotonic() + timeout
        with self.lock:
            while True:
                for t, p, r in self.messages[since:]:
                    if t == topic and (payload is None or p == payload):
                        return p
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.lock.wait(left)

    def on(self, topic, since=0):
        with self.lock:
            return [(p, r) for t, p, r in self.messages[since:] if t == topic]

    def last(self, topic):
        got = self.on(topic)
        return got[-1][0] if got else None

    def mark(self):
        with self.lock:
            return len(self.messages)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


class Bridge:
    """relaydesk-mqtt as a process: the double on fake boards, or the real
    program; its frames and messages are kept as they come."""

    def __init__(self, broker, args=(), boards=(), program=None, bridge_id="lab", broker_urls=None):
        self.bridge_id = bridge_id
        self.frames = []
        self.err = []
        self.lock = threading.Condition()
        command = [program] if program else [DOUBLE]
        if not program:
            for board in boards:
                command += ["--board", ",".join(board)]
            command.append("--")
        urls = broker_urls if broker_urls is not None else [broker.url]
        for url in urls:
            command += ["--broker", url]
        if bridge_id:
            command += ["--bridge-id", bridge_id]
        # An empty configuration file of its own unless it is given one: the
        # daemon never reads the machine's /etc/relaydesk/mqtt.conf.
        self._config = None
        if not any(a == "--config" or str(a).startswith("--config=") for a in args):
            self._config = tempfile.TemporaryDirectory(prefix="relaydesk-mqtt-config-")
            empty = os.path.join(self._config.name, "mqtt.conf")
            open(empty, "w").close()
            command += ["--config", empty]
        command += list(args)
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, bufsize=1)
        self._readers = [threading.Thread(target=self._read, args=(self.process.stdout, self.frames), daemon=True),
                         threading.Thread(target=self._read, args=(self.process.stderr, self.err), daemon=True)]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, lines):
        for line in stream:
            with self.lock:
                lines.append(line.rstrip("\n"))
                self.lock.notify_all()

    def control(self, line):
        """Hands the double a control line, and waits until it has carried
        it out (it says so on its output): a command sent through the broker
        after this finds the boards as the line made them."""
        since = self.mark()
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        with self.lock:
            if not self.lock.wait_for(lambda: "control " + line in self.frames[since:], WAIT):
                raise AssertionError("timed out waiting for the double to take the control line " + line)

    def written(self, since=0):
        with self.lock:
            return [f.split(" ", 2)[2] for f in self.frames[since:] if f.startswith("write ")]

    def mark(self):
        with self.lock:
            return len(self.frames)

    def wait_frames(self, count, since=0, timeout=WAIT):
        wait_until(lambda: len(self.written(since)) >= count, timeout)
        return self.written(since)

    def features(self, since=0):
        """The feature reports the double's boards were sent, as "PATH BYTES"."""
        with self.lock:
            return [f.split(" ", 1)[1] for f in self.frames[since:] if f.startswith("feature ")]

    def wait_features(self, count, since=0, timeout=WAIT):
        wait_until(lambda: len(self.features(since)) >= count, timeout)
        return self.features(since)

    def wait_log(self, text, timeout=WAIT):
        return wait_until(lambda: any(text in line for line in self.log()), timeout)

    def log(self):
        with self.lock:
            return list(self.err)

    def stop(self, sig=signal.SIGTERM):
        """Stops the process; its exit code."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(WAIT)
        for reader in self._readers:
            reader.join(WAIT)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            try:
                stream.close()
            except OSError:
                pass
        if self._config:
            self._config.cleanup()
        return self.process.returncode


class BridgeRecords:
    """What the board double of self.bridge (a Bridge) recorded, passed
    through, for a wrapper of a running daemon."""

    def mark(self):
        return self.bridge.mark()

    def written(self, since=0):
        return self.bridge.written(since)

    def wait_frames(self, count, since=0):
        return self.bridge.wait_frames(count, since)

    def control(self, line):
        self.bridge.control(line)


class BrokerTest:
    """A mixin for unittest.TestCase: a folder and a broker for each test, and
    everything started stopped at its end."""

    def setUp(self):
        self._folder = tempfile.TemporaryDirectory(prefix="relaydesk-mqtt-")
        self.folder = self._folder.name
        self.broker = self.make_broker()
        self.broker.start()
        self._bridges = []
        self._clients = []

    def make_broker(self):
        return Broker(self.folder)

    def tearDown(self):
        for bridge in self._bridges:
            bridge.stop(signal.SIGKILL)
        for client in self._clients:
            client.close()
        self.broker.stop()
        self._folder.cleanup()

    def bridge(self, *args, **kwargs):
        bridge = Bridge(self.broker, *args, **kwargs)
        self._bridges.append(bridge)
        return bridge

    def client(self, *args, **kwargs):
        client = Client(self.broker, *args, **kwargs)
        self._clients.append(client)
        return client

    def online(self, client, bridge="lab"):
        self.assertEqual(client.wait("relaydesk/%s/status" % bridge, "online"), "online",
                         "the bridge did not come online")

    def result(self, client, board, since):
        payload = client.wait("relaydesk/lab/%s/result" % board, since=since)
        self.assertIsNotNone(payload, "no result")
        return json.loads(payload)


# The one board of OneBoardTest's bridge "lab": no serial number, so its id
# comes from its USB port.
BOARD = ("/dev/hidraw1", "1-1.4")
BOARD_ID = "p-1-1_4"
BOARD_BASE = "relaydesk/lab/" + BOARD_ID


class OneBoardTest(BrokerTest):
    """BrokerTest with a client on every topic (self.watcher) and a bridge
    "lab" (self.daemon) with the one board BOARD, online and the board's
    availability too, before each test."""

    def setUp(self):
        super().setUp()
        self.watcher = self.client()
        self.daemon = self.bridge(boards=[BOARD])
        self.online(self.watcher)
        self.assertEqual(self.watcher.wait(BOARD_BASE + "/availability", "online"), "online")
        # The availability comes on the board's own connection, the board
        # list after the bridge's status on the bridge's: a test may stop
        # the daemon now, and what it has published is to be on the broker.
        self.assertTrue(wait_until(lambda: any('"id": "%s"' % BOARD_ID in p
                                               for p, _ in self.watcher.on("relaydesk/lab/boards"))),
                        "the board list did not name the board")
