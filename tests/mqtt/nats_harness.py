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
import signal
import socket
import subprocess
import threading
import time
import urllib.request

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

    @property
    def url(self):
        return "mqtt://%s:%d" % (LOOPBACK, self.port)

    def write_conf(self, routes, replicas=1, ack_wait=None):
        """replicas: of the MQTT streams and their consumers. Whichever node
        first serves an MQTT client of the account makes them, so every node
        is given the number: a node without JetStream of its own would
        make them with one replica, lost with the node that holds it.
        ack_wait: in seconds (ACK_WAIT when not given)."""
        lines = [
            "server_name: %s" % self.name,
            "listen: %s:%d" % (LOOPBACK, self.client_port),
            "http: %s:%d" % (LOOPBACK, self.http_port),
            'mqtt { listen: %s:%d, ack_wait: "%gs", stream_replicas: %d }'
            % (LOOPBACK, self.port, ACK_WAIT if ack_wait is None else ack_wait, replicas),
        ]
        if self.jetstream:
            lines.append('jetstream { store_dir: "%s" }' % os.path.join(self.folder, "store"))
        if routes:
            lines.append("cluster { name: relaydesk, listen: %s:%d, routes: [%s] }"
                         % (LOOPBACK, self.route_port,
                            ", ".join("nats-route://%s:%d" % (LOOPBACK, p) for p in routes)))
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")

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
            s.sendall(b'CONNECT {"verbose":false,"pedantic":false}\r\nSUB _INBOX.relaydesk 1\r\n'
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

    def undelivered(self):
        """{consumer: (messages not yet delivered, delivered and not
        acknowledged)} of the MQTT sessions' consumers of QoS-1 messages, as
        this node's replica of each sees them; None when it does not
        answer."""
        url = "http://%s:%d/jsz?accounts=true&streams=true&consumers=true" % (LOOPBACK, self.http_port)
        try:
            with urllib.request.urlopen(url, timeout=0.5) as r:
                report = json.loads(r.read().decode())
        except (OSError, ValueError):
            return None
        found = {}
        for account in report.get("account_details") or []:
            for stream in account.get("stream_detail") or []:
                if stream["name"] != MESSAGES_STREAM:
                    continue
                for consumer in stream.get("consumer_detail") or []:
                    found[consumer["name"]] = (consumer.get("num_pending", 0), consumer.get("num_ack_pending", 0))
        return found

    def group_leaders(self):
        """{(stream, consumer or None): the node leading it} of every stream
        and consumer, as this node's monitoring port sees them now (cheap
        enough to poll while the cluster elects); None when it does not
        answer."""
        url = "http://%s:%d/jsz?accounts=true&streams=true&consumers=true" % (LOOPBACK, self.http_port)
        try:
            with urllib.request.urlopen(url, timeout=0.5) as r:
                report = json.loads(r.read().decode())
        except (OSError, ValueError):
            return None
        found = {}
        for account in report.get("account_details") or []:
            for stream in account.get("stream_detail") or []:
                found[(stream["name"], None)] = (stream.get("cluster") or {}).get("leader")
                for consumer in stream.get("consumer_detail") or []:
                    found[(stream["name"], consumer["name"])] = (consumer.get("cluster") or {}).get("leader")
        return found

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
        self._socket.sendall(b'CONNECT {"verbose":false,"pedantic":false,"headers":true}\r\n'
                             b"SUB %s 1\r\nPING\r\n" % subject.encode())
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
    the sessions and messages being kept by the JetStream nodes. nodes are
    the ones clients are given (the access nodes when there are any), and
    nodes[i].url is what a daemon's broker list takes; cores are the
    JetStream nodes."""

    def __init__(self, folder, count=3, access=0, ack_wait=None):
        self.cores = [Node(folder, "n%d" % i) for i in range(count)]
        self.access = [Node(folder, "a%d" % i, jetstream=False) for i in range(access)]
        self.nodes = self.access or self.cores
        self.every = self.cores + self.access
        # Every node is routed to the JetStream nodes (and learns of the
        # access nodes from them): a JetStream node counts the nodes in its
        # routes among the peers it needs for electing the leader of the
        # cluster's metadata.
        routes = [n.route_port for n in self.cores] if len(self.every) > 1 else []
        for node in self.every:
            node.write_conf(routes, replicas=min(3, count), ack_wait=ack_wait)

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
