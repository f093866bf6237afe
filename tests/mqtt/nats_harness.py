"""A cluster of nats-server nodes on loopback, each with JetStream and its MQTT
listener, for relaydesk-mqtt's tests on a clustered broker.

Why this broker: Debian's nats-server is one static program that starts in a
few milliseconds, clusters over plain TCP routes between ports given in its
configuration, and keeps MQTT sessions and QoS-1 messages in JetStream
streams replicated on every node (three replicas on three nodes), so a node
can be killed with nothing of a session on it alone. A broker on a virtual
machine with its own cluster cookie and port mapper takes seconds a node to
start and more to set up in a test. Its limits, as its documentation says:
MQTT 3.1.1 only (an MQTT 5 CONNECT is refused as an unacceptable protocol
version), QoS 1 kept in JetStream (every account needs JetStream), retained
messages in a stream of their own.

Every wait is bounded; every process started here is killed here."""

import json
import os
import re
import secrets
import signal
import socket
import subprocess
import threading
import time
import urllib.request

import bcrypt
import paho.mqtt.client as mqtt

from mqtt_harness import LOOPBACK, free_port, wait_until

NATS = os.environ.get("NATS_SERVER") or "/usr/sbin/nats-server"
# A node, or the cluster, is ready (JetStream's leaders elected and its MQTT
# streams made) within this long.
READY = 30.0
# A QoS-1 message a client has not acknowledged within this many seconds is
# sent to it again; 30 as installed. While a stream has no leader, a node
# holds a client's reading for each QoS-1 message that client publishes
# until JetStream stores it or 4 s pass, and the client's acknowledgements
# behind it wait as long: the bridge publishes each command's state, so with
# an ack_wait shorter than that hold, commands it carried out and
# acknowledged come again (flagged DUP), older ones after newer
# (scripts/cluster-test.sh --ack-wait shows it).
ACK_WAIT = 30.0
# The stream of the QoS-1 messages the MQTT sessions are to be handed; each
# session's subscriptions read it through consumers of their own.
MESSAGES_STREAM = "$MQTT_msgs"


# The fleet's guide, whose node and daemon configurations the tests run.
FLEET_DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "FLEET.md")
# Where the guide's examples name a password hash: replaced by the test's.
PASSWORD_PLACEHOLDER = '"$2a$11$REPLACE.WITH.THE.BCRYPT.HASH.OF.THE.%s.PASSWORD"'
# The users of the guide's authorization: the operator's tools on the client
# port, the MQTT clients on the MQTT listener.
ADMIN_USER = "admin"
MQTT_USER = "relaydesk"


def fleet_examples():
    """The code blocks of FLEET.md without a language, their indentation
    removed: [(line of the first line, text)]."""
    blocks, block, indent = [], None, 0
    with open(FLEET_DOC, encoding="utf-8") as f:
        for number, line in enumerate(f.read().split("\n"), 1):
            fence = re.match(r"^(\s*)```(\S*)\s*$", line)
            if fence and block is None:
                block, indent, plain = [number + 1, []], len(fence.group(1)), not fence.group(2)
            elif fence:
                if plain:
                    blocks.append((block[0], "\n".join(block[1]) + "\n"))
                block = None
            elif block is not None:
                block[1].append(line[indent:])
    return blocks


def fleet_example(first_line):
    """The one code block of FLEET.md that holds first_line as a line."""
    found = [text for _, text in fleet_examples() if first_line in text.split("\n")]
    if len(found) != 1:
        raise AssertionError("FLEET.md has %d examples with the line %r, not one" % (len(found), first_line))
    return found[0]


def substitute(text, pattern, replacement, what, flags=re.MULTILINE):
    """text with the one match of pattern replaced; an example that no longer
    has exactly one is a fault of the example or of this harness."""
    result, count = re.subn(pattern, lambda m: replacement, text, flags=flags)
    if count != 1:
        raise AssertionError("FLEET.md's %s: %d lines match %r, not one:\n%s" % (what, count, pattern, text))
    return result


def password_hash(password):
    # The guide's cost is 11; logins in the tests are many, and the cost
    # changes nothing else.
    return bcrypt.hashpw(password.encode(), bcrypt.gensalt(rounds=4, prefix=b"2a")).decode()


class Node:
    """One nats-server: its client, route, monitoring and MQTT ports on
    loopback, its JetStream store in the test's folder. Killed and started
    again, it keeps its ports and store, as a restarted host would."""

    def __init__(self, folder, name, jetstream=True):
        self.name = name
        self.jetstream = jetstream
        self.folder = os.path.join(folder, name)
        os.makedirs(self.folder, exist_ok=True)
        self.client_port = free_port()
        self.route_port = free_port()
        self.http_port = free_port()
        self.port = free_port()  # MQTT: what mqtt_harness.Client connects to
        self.conf = os.path.join(self.folder, "nats.conf")
        self.log = os.path.join(self.folder, "nats.log")
        self.process = None
        # {user: password} of the node's authorization; empty: none.
        self.logins = {}

    @property
    def url(self):
        return "mqtt://%s:%d" % (LOOPBACK, self.port)

    def write_conf(self, routes, replicas=1, ack_wait=None, logins=None):
        """The configuration of FLEET.md for a JetStream node or an access
        node, as it is written there, with this node's name, loopback ports
        and folder. replicas: of the MQTT streams and their consumers (3 in
        the guide: a smaller cluster has fewer). ack_wait: in seconds
        (ACK_WAIT when not given). logins: {user: password} of the guide's
        users; None: the authorization left out. No routes: the cluster
        left out."""
        what = "JetStream node" if self.jetstream else "access node"
        text = fleet_example("server_name: js-1" if self.jetstream else "server_name: mq-1")
        text = substitute(text, r"^server_name: \S+$", "server_name: %s" % self.name, what)
        text = substitute(text, r"^listen: 0\.0\.0\.0:4222$", "listen: %s:%d" % (LOOPBACK, self.client_port), what)
        text = substitute(text, r"^http: 127\.0\.0\.1:8222$", "http: %s:%d" % (LOOPBACK, self.http_port), what)
        text = substitute(text, r'^mqtt \{ listen: (127\.0\.0\.1|0\.0\.0\.0):1883, stream_replicas: 3, ack_wait: "30s" \}$',
                          'mqtt { listen: %s:%d, stream_replicas: %d, ack_wait: "%gs" }'
                          % (LOOPBACK, self.port, replicas, ACK_WAIT if ack_wait is None else ack_wait), what)
        if self.jetstream:
            text = substitute(text, r'^jetstream \{ store_dir: "/var/lib/nats" \}$',
                              'jetstream { store_dir: "%s" }' % os.path.join(self.folder, "store"), what)
        if routes:
            text = substitute(text, r"^  listen: 0\.0\.0\.0:6222$", "  listen: %s:%d" % (LOOPBACK, self.route_port), what)
            text = substitute(text, r"^  routes: \[nats-route://js-1\.example:6222, .*\]$",
                              "  routes: [%s]" % ", ".join("nats-route://%s:%d" % (LOOPBACK, p) for p in routes), what)
        else:
            text = substitute(text, r"^cluster \{\n(  .*\n)*\}\n", "", what)
        if logins:
            self.logins = dict(logins)
            for user, placeholder in ((ADMIN_USER, "ADMIN"), (MQTT_USER, "MQTT")):
                text = substitute(text, re.escape(PASSWORD_PLACEHOLDER % placeholder),
                                  json.dumps(password_hash(logins[user])), what)
        else:
            text = substitute(text, r"^authorization \{\n(  .*\n)*\}\n", "", what)
        with open(self.conf, "w") as f:
            f.write(text)

    def mqtt_setup(self, client):
        """Logs a paho client in as the guide's MQTT user, where the node has
        its authorization."""
        if self.logins:
            client.username_pw_set(MQTT_USER, self.logins[MQTT_USER])

    def nats_connect(self):
        """The NATS protocol's CONNECT, as the guide's operator where the
        node has its authorization."""
        options = {"verbose": False, "pedantic": False, "headers": True}
        if self.logins:
            options.update(user=ADMIN_USER, **{"pass": self.logins[ADMIN_USER]})
        return b"CONNECT " + json.dumps(options).encode() + b"\r\n"

    def start(self):
        out = open(self.log, "a")
        try:
            self.process = subprocess.Popen([NATS, "-c", self.conf], stdout=out, stderr=subprocess.STDOUT)
        finally:
            out.close()

    def running(self):
        return self.process is not None and self.process.poll() is None

    def kill(self, sig=signal.SIGKILL):
        if self.running():
            self.process.send_signal(sig)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        self.process = None

    def log_tail(self):
        try:
            with open(self.log) as f:
                return f.read()[-3000:]
        except OSError:
            return ""

    def request(self, subject, payload=b"", timeout=3.0):
        """A JetStream API request in the NATS protocol, on the node's client
        port: its JSON answer (None when none comes in time)."""
        with socket.create_connection((LOOPBACK, self.client_port), timeout=timeout) as s:
            f = s.makefile("rb")
            f.readline()  # INFO
            s.sendall(self.nats_connect() + b"SUB _INBOX.relaydesk 1\r\n"
                      b"PUB %s _INBOX.relaydesk %d\r\n%s\r\n" % (subject.encode(), len(payload), payload))
            try:
                while True:
                    line = f.readline()
                    if not line or line.startswith(b"-ERR"):
                        return None
                    if line.startswith(b"PING"):
                        s.sendall(b"PONG\r\n")
                    elif line.startswith(b"MSG "):
                        size = int(line.split()[-1])
                        return json.loads(f.read(size + 2)[:size])
            except (OSError, ValueError):
                return None

    def meta_leader(self):
        try:
            with urllib.request.urlopen("http://%s:%d/jsz" % (LOOPBACK, self.http_port), timeout=1) as r:
                return json.loads(r.read().decode()).get("meta_cluster", {}).get("leader")
        except (OSError, ValueError):
            return None

    def _groups(self):
        """[(stream, consumer)] of this node's /jsz, every account's: each
        stream with None, then each of its consumers (the JSON objects of
        the report); None when it does not answer."""
        url = "http://%s:%d/jsz?accounts=true&streams=true&consumers=true" % (LOOPBACK, self.http_port)
        try:
            with urllib.request.urlopen(url, timeout=0.5) as r:
                report = json.loads(r.read().decode())
        except (OSError, ValueError):
            return None
        groups = []
        for account in report.get("account_details") or []:
            for stream in account.get("stream_detail") or []:
                groups.append((stream, None))
                groups.extend((stream, consumer) for consumer in stream.get("consumer_detail") or [])
        return groups

    def undelivered(self):
        """{consumer: (messages not yet delivered, delivered and not
        acknowledged)} of the MQTT sessions' consumers of QoS-1 messages, as
        this node's replica of each sees them; None when it does not
        answer."""
        groups = self._groups()
        if groups is None:
            return None
        return {consumer["name"]: (consumer.get("num_pending", 0), consumer.get("num_ack_pending", 0))
                for stream, consumer in groups if consumer is not None and stream["name"] == MESSAGES_STREAM}

    def group_leaders(self):
        """{(stream, consumer or None): the node leading it} of every stream
        and consumer, as this node's monitoring port sees them now (cheap
        enough to poll while the cluster elects); None when it does not
        answer."""
        groups = self._groups()
        if groups is None:
            return None
        return {(stream["name"], consumer["name"] if consumer else None):
                ((consumer or stream).get("cluster") or {}).get("leader") for stream, consumer in groups}

    def healthy(self):
        """JetStream on this node is current (its /healthz says ok)."""
        if not self.running():
            raise RuntimeError("nats-server %s ended: %s" % (self.name, self.log_tail()))
        try:
            with urllib.request.urlopen("http://%s:%d/healthz" % (LOOPBACK, self.http_port), timeout=1) as r:
                return json.loads(r.read().decode()).get("status") == "ok"
        except (OSError, ValueError):
            return False

    def takes_mqtt(self):
        """An MQTT 3.1.1 client is taken (every session, a clean one too,
        is kept in JetStream, so this needs its streams and their leaders)."""
        accepted = []
        probe = mqtt.Client(client_id="probe-" + self.name, clean_session=True)
        self.mqtt_setup(probe)
        probe.on_connect = lambda c, u, f, rc: accepted.append(rc)
        try:
            probe.connect(LOOPBACK, self.port, keepalive=10)
            probe.loop_start()
            wait_until(lambda: accepted, timeout=5)
            probe.disconnect()
        except OSError:
            return False
        finally:
            probe.loop_stop()
        return accepted == [0]


class NatsWatcher:
    """A plain NATS subscription on a node's client port to the subjects an
    MQTT topic filter maps to ("relaydesk/+/p-1/relay/16" is
    relaydesk.*.p-1.relay.16): every message an MQTT client publishes on
    them, as it is published. Unlike an MQTT client's subscription it needs
    no session in JetStream, so the cluster's election neither closes it
    nor holds it back, and it is never handed a kept copy: what it gets was
    published while it listened. messages: (topic, payload, when it came)."""

    def __init__(self, node, topic_filter):
        self.messages = []
        self.lock = threading.Condition()
        subject = ".".join({"+": "*", "#": ">"}.get(part, part) for part in topic_filter.split("/"))
        self._socket = socket.create_connection((LOOPBACK, node.client_port), timeout=10)
        self._file = self._socket.makefile("rb")
        self._file.readline()  # INFO
        self._socket.sendall(node.nats_connect() + b"SUB %s 1\r\nPING\r\n" % subject.encode())
        # The PONG comes once the server has taken the SUB before it.
        while not self._file.readline().startswith(b"PONG"):
            pass
        self._socket.settimeout(None)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            while True:
                line = self._file.readline()
                if not line:
                    return
                if line.startswith(b"PING"):
                    self._socket.sendall(b"PONG\r\n")
                elif line.startswith(b"MSG ") or line.startswith(b"HMSG "):
                    fields = line.split()
                    size = int(fields[-1])
                    headers = int(fields[-2]) if fields[0] == b"HMSG" else 0
                    body = self._file.read(size + 2)[headers:size]
                    with self.lock:
                        self.messages.append((fields[1].decode().replace(".", "/"),
                                              body.decode("utf-8", "replace"), time.monotonic()))
                        self.lock.notify_all()
        except (OSError, ValueError):
            return

    def mark(self):
        with self.lock:
            return len(self.messages)

    def first(self, topic, payload=None, since=0, after=0.0, timeout=10.0):
        """When the first message on topic (with payload) from index since
        on, and not before after, came; None when none comes in time."""
        def find():
            with self.lock:
                return next((at for t, p, at in self.messages[since:]
                             if t == topic and (payload is None or p == payload) and at >= after), None)
        return wait_until(find, timeout)

    def close(self):
        try:
            self._socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._socket.close()


class Cluster:
    """count nodes with JetStream routed to one another, all on loopback, and
    access more without it: nodes that serve MQTT clients and keep nothing,
    the sessions and messages being kept by the JetStream nodes. Each is
    configured as FLEET.md's examples are (with login, their authorization
    too; without it, none: anyone may connect). nodes are
    the ones clients are given (the access nodes when there are any), and
    nodes[i].url is what a daemon's broker list takes; cores are the
    JetStream nodes."""

    def __init__(self, folder, count=3, access=0, ack_wait=None, login=False):
        self.cores = [Node(folder, "n%d" % i) for i in range(count)]
        self.access = [Node(folder, "a%d" % i, jetstream=False) for i in range(access)]
        self.nodes = self.access or self.cores
        self.every = self.cores + self.access
        # Every node is routed to the JetStream nodes (and learns of the
        # access nodes from them): a JetStream node counts the nodes in its
        # routes among the peers it needs for electing the leader of the
        # cluster's metadata.
        routes = [n.route_port for n in self.cores] if len(self.every) > 1 else []
        # The guide's users, with passwords of this run.
        self.logins = {ADMIN_USER: secrets.token_hex(12), MQTT_USER: secrets.token_hex(12)} if login else None
        for node in self.every:
            node.write_conf(routes, replicas=min(3, count), ack_wait=ack_wait, logins=self.logins)

    def start(self):
        # The JetStream nodes first, and the access nodes once those have
        # elected the leader of the cluster's metadata.
        for node in self.cores:
            node.start()
        self.wait_ready(self.cores)
        for node in self.access:
            node.start()
        self.wait_ready(self.access)

    def wait_ready(self, nodes):
        if not wait_until(lambda: all(n.healthy() for n in nodes), timeout=READY, step=0.1):
            raise RuntimeError("the cluster is not ready: " + "\n".join(n.log_tail() for n in nodes))
        if not wait_until(lambda: all(n.takes_mqtt() for n in nodes), timeout=READY, step=0.2):
            raise RuntimeError("MQTT is not served: " + "\n".join(n.log_tail() for n in nodes))

    def restart(self, node):
        """node, killed before, started again and caught up."""
        node.start()
        self.wait_ready([node])

    def leaders(self, via=None):
        """{(stream, consumer or None): the name of the node leading it} of
        the MQTT streams and their consumers, as the JetStream node via (the
        first running one when not given) sees them."""
        via = via or next(n for n in self.cores if n.running())
        return via.group_leaders() or {}

    def move_leaders_off(self, node, timeout=READY):
        """Has every MQTT stream and consumer node leads step down, so that
        another node leads it, as a planned shutdown would: True once node
        leads none of them. The cluster's metadata is not moved here (that
        takes the system account): pick a node that does not lead it."""
        via = next(n for n in self.cores if n is not node and n.running())
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            led = [key for key, leader in self.leaders(via).items() if leader == node.name]
            if not led:
                return True
            for stream, consumer in led:
                if consumer is None:
                    via.request("$JS.API.STREAM.LEADER.STEPDOWN." + stream)
                else:
                    via.request("$JS.API.CONSUMER.LEADER.STEPDOWN.%s.%s" % (stream, consumer))
            time.sleep(0.3)
        return False

    def delivered(self, timeout=READY):
        """True once every QoS-1 message for an MQTT session has been handed
        over and acknowledged, as each consumer's replicas on every running
        JetStream node say (a message whose first delivery was lost is sent
        again after ack_wait); None when that does not come within timeout."""
        def settled():
            views = [n.undelivered() for n in self.cores if n.running()]
            return bool(views) and None not in views and \
                not any(pending or unacked for view in views for pending, unacked in view.values())
        return True if wait_until(settled, timeout=timeout, step=0.1) else None

    def stop(self):
        for node in self.every:
            node.kill()

    def node_of(self, url):
        return next(n for n in self.every if n.url == url)
