"""relaydesk-mqtt on a clustered broker: three nats-server nodes on loopback,
several daemons on the HID doubles, each its own bridge id and boards, each
with all three nodes in its broker list starting with a different one, and
clients that are not ours on the other nodes. Commands cross the cluster and
are echoed; the node a daemon is on is killed (SIGKILL), and the daemon is on
another and republishes what it holds (the long form measures how soon: the
target is 5 s when the node led none of the broker's MQTT streams, which are
moved off it first, and the broker's own election of new leaders when it
did; the tests wait for the move and bound no time). QoS-1 commands published on the
surviving nodes during the switch are carried out once each: every command
is a distinct relay and state, and the frames the doubles print are counted.

Also the layout for a fleet: three access nodes (MQTT, no JetStream) beside
the three JetStream nodes, the daemons and clients on the access nodes only.
An access node leads nothing, so the one a daemon is on is killed with the
leaders wherever they are, and the daemon is on another (the target: 5 s); a
JetStream node killed moves no daemon, and the commands of the election's
time are carried out once each after it.

The broker is nats-server rather than one on a virtual machine with an MQTT
plugin: one static program from Debian that starts in milliseconds and
clusters over plain TCP routes, with MQTT sessions kept in replicated
JetStream streams (nats_harness.py says more, and its limits).

Also MQTT 3.1.1, the only version that broker speaks: the daemon falls back
to it from MQTT 5, keeps its persistent session there, and ignores the
retained commands replayed at subscription.

    python3 -m unittest -v test_cluster          the short form (ctest runs it)
    python3 test_cluster.py [--rounds 10] [--daemons 6] [--commands 1000] [--access 3] [--in-flight]
                                                 the long form: repeated
        failovers and the round trip across the cluster, printed as figures
        (scripts/cluster-test.sh runs it)."""

import argparse
import collections
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from mqtt_harness import Bridge, Client, LoopbackServer, WAIT, frame, read_packet, wait_until
import nats_harness
from nats_harness import Cluster, NatsWatcher

# Two boards a daemon, with no serial number: ids p-1-1 and p-1-2.
BOARDS = [("/dev/hidraw1", "1-1"), ("/dev/hidraw2", "1-2")]
BOARD_IDS = ["p-1-1", "p-1-2"]
# The target: a daemon whose node was killed is on another within this long.
# The long form measures it and counts a slower move as a fault; the tests
# wait for the move itself and hold no bound on its time.
FAILOVER = 5.0
# The long form's bound on a move that waits for the broker's election.
ELECTED = 20.0
# How long a failover, or the commands after it, are waited for at most: only
# a guard against a hang, long enough for a cluster that elects new leaders
# (4 to 9 s) on a machine whose every core is busy.
LONG_WAIT = 60.0


class TimedClient(Client):
    """A Client that keeps when each message came (time.monotonic()). It
    subscribes at QoS 0: on this broker a QoS-1 subscription is a replicated
    JetStream consumer, which takes messages only once the cluster has
    elected its leader, seconds after the SUBACK; a QoS-0 one is the
    cluster's plain interest, there within milliseconds. What is watched (the
    echoes, the status) is published at QoS 1 all the same."""

    def __init__(self, node, topics=("#",), qos=0, **kwargs):
        self.times = []
        # Logged in as the node's MQTT user, where it has one.
        super().__init__(node, topics=(), setup=node.mqtt_setup, **kwargs)
        if topics:
            subscribed = threading.Event()
            self.client.on_subscribe = lambda *a: subscribed.set()
            self.client.subscribe([(t, qos) for t in topics])
            if not subscribed.wait(WAIT):
                raise RuntimeError("no SUBACK")
            # While the cluster elects, a node may close a client's
            # connection (a message of its it could not store in time);
            # paho connects again, with a clean session: subscribed again.
            self.client.on_connect = lambda c, u, f, rc: rc == 0 and c.subscribe([(t, qos) for t in topics])

    def _on_message(self, client, userdata, message):
        with self.lock:
            self.times.append(time.monotonic())
        super()._on_message(client, userdata, message)

    def first(self, topic, payload=None, since=0, after=0.0, timeout=WAIT):
        """When the first message on topic (with payload) from index since on,
        and not before after, came; None when none comes in time."""
        def find():
            with self.lock:
                for (t, p, r), at in zip(self.messages[since:], self.times[since:]):
                    if t == topic and (payload is None or p == payload) and at >= after:
                        return at
            return None
        return wait_until(find, timeout)


class TimedBridge(Bridge):
    """A Bridge that keeps when each line of its log, and each frame, came."""

    def __init__(self, *args, **kwargs):
        self.log_times = []
        self.frame_times = []
        super().__init__(*args, **kwargs)

    def _read(self, stream, lines):
        for line in stream:
            with self.lock:
                lines.append(line.rstrip("\n"))
                (self.log_times if lines is self.err else self.frame_times).append(time.monotonic())
                self.lock.notify_all()

    def connected_after(self, after):
        """When it logged its first connection not before after; None if none."""
        with self.lock:
            return next((at for line, at in zip(self.err, self.log_times)
                         if at >= after and "connected to " in line), None)


class Remote:
    """Commands through the broker, each waited for until its state echo, as
    relayctl --broker does; set() is the one place a test sends a command
    and waits, so a client that runs `relayctl --broker URL --board
    BRIDGE/BOARD set RELAY STATE` (its exit code 0 the echo) can stand in for
    this one."""

    def __init__(self, node):
        self.node = node
        self.client = TimedClient(node, topics=["relaydesk/+/+/relay/+"])

    def set(self, bridge, board, relay, word, timeout=WAIT):
        """The round trip, publish to echo, in seconds; None without an echo."""
        topic = "relaydesk/%s/%s/relay/%d" % (bridge, board, relay)
        since = self.client.mark()
        start = time.monotonic()
        self.client.client.publish(topic + "/set", word, qos=1)
        at = self.client.first(topic, word.upper(), since=since, timeout=timeout)
        return None if at is None else at - start

    def close(self):
        self.client.close()


def board_frames(bridge, since=0):
    """(path, frame) of every frame the double wrote, from index since on."""
    with bridge.lock:
        lines = bridge.frames[since:]
    return [tuple(line.split(" ", 2)[1:]) for line in lines if line.startswith("write ")]


def commands_for(count):
    """count distinct commands, (board index, relay, on), no frame twice."""
    every = [(b, relay, on) for on in (True, False) for b in range(len(BOARDS)) for relay in range(1, 17)]
    return every[:count]


class Fleet:
    """The cluster, the daemons and the clients of one run; everything
    started here is killed by close()."""

    def __init__(self, folder, daemons=3, access=0, ack_wait=None):
        self.folder = folder
        self.cluster = Cluster(folder, access=access, ack_wait=ack_wait, login=True)
        self.clients = []
        self.daemons = []
        try:
            self._start(daemons)
        except BaseException:
            self.close()
            raise

    def _start(self, daemons):
        self.cluster.start()
        nodes = self.cluster.nodes
        # The watcher first, and messages from every node reaching it, before
        # the daemons start: what they publish on connecting is seen as it is
        # published. A watcher that subscribed after that would see only the
        # kept copy its node replays, and a node learns of a message kept on
        # another from the cluster's stream of them later, under load not
        # before the wait below ends.
        watcher = self.reached(self.client(nodes[-1]), nodes[-1])
        for i in range(daemons):
            urls = [nodes[(i + k) % len(nodes)].url for k in range(len(nodes))]
            self.daemons.append(TimedBridge(None, boards=BOARDS, bridge_id="host%d" % i, broker_urls=[],
                                            args=["--config", self.daemon_config("host%d" % i, urls)]))
        for daemon in self.daemons:
            for board in BOARD_IDS:
                if not watcher.first("relaydesk/%s/%s/availability" % (daemon.bridge_id, board), "online",
                                     timeout=LONG_WAIT):
                    raise AssertionError("%s is not online: %s" % (daemon.bridge_id, daemon.log()))
        self.close_client(watcher)
        # A daemon's subscriptions are JetStream consumers too: a command
        # waits in the stream until theirs have leaders. Each daemon takes
        # one before the run starts.
        remote = self.remote(nodes[0])
        for daemon in self.daemons:
            if remote.set(daemon.bridge_id, BOARD_IDS[1], 1, "OFF", timeout=LONG_WAIT) is None:
                raise AssertionError("%s takes no command: %s" % (daemon.bridge_id, daemon.log()))
        self.close_client(remote)

    def password_file(self):
        """The MQTT user's password, as a daemon's password_file or relayctl's
        --password-file reads it."""
        path = os.path.join(self.folder, "broker.password")
        if not os.path.exists(path):
            # Written once: a daemon started before reads it while the next
            # is started.
            with open(path + ".new", "w") as f:
                f.write(self.cluster.logins[nats_harness.MQTT_USER] + "\n")
            os.chmod(path + ".new", 0o600)
            os.rename(path + ".new", path)
        return path

    def daemon_config(self, name, urls):
        """The daemon configuration of FLEET.md with the daemon's broker URLs
        and the test's password file: its configuration file."""
        what = "daemon configuration"
        text = nats_harness.fleet_example("broker = mqtt://mq-2.example:1883 mqtt://mq-3.example:1883 "
                                          "mqtt://mq-1.example:1883")
        text = nats_harness.substitute(text, r"^broker = .*$", "broker = " + " ".join(urls), what)
        text = nats_harness.substitute(text, r"^username = relaydesk$", "username = " + nats_harness.MQTT_USER, what)
        text = nats_harness.substitute(text, r"^password_file = /etc/relaydesk/broker\.password$",
                                       "password_file = " + self.password_file(), what)
        path = os.path.join(self.folder, name + ".conf")
        with open(path, "w") as f:
            f.write(text)
        return path

    def client(self, node, topics=("relaydesk/#",)):
        client = TimedClient(node, topics=topics)
        self.clients.append(client)
        return client

    def remote(self, node):
        """A Remote on node, once messages from every other node reach it."""
        remote = Remote(node)
        self.clients.append(remote)
        self.reached(remote.client, node)
        return remote

    def reached(self, client, node):
        """client, a TimedClient on node subscribed to relaydesk/+/+/relay/16
        or wider, once messages published on every other node reach it: a
        new subscription's interest goes round the cluster's routes after
        its SUBACK, and a message published before it arrived would be
        missed."""
        for other in self.cluster.nodes:
            if other is node or not other.running():
                continue
            prober = self.client(other, topics=())
            topic = "relaydesk/probe/%s/relay/16" % other.name
            try:
                for _ in range(int(LONG_WAIT / 0.1)):
                    since = client.mark()
                    prober.client.publish(topic, "ON", qos=1)
                    if client.first(topic, "ON", since=since, timeout=0.1):
                        break
                else:
                    raise AssertionError("timed out waiting for messages from %s to reach %s"
                                         % (other.name, node.name))
            finally:
                self.close_client(prober)
        return client

    def close_client(self, client):
        self.clients.remove(client)
        client.close()

    def node_of(self, daemon):
        """The node the daemon's own connection is on now."""
        urls = [line.split("connected to ", 1)[1].split(",")[0] for line in daemon.log()
                if "connected to " in line]
        return self.cluster.node_of(urls[-1]) if urls else None

    def check_alive(self):
        """Raises, with its log, when a daemon has ended."""
        for daemon in self.daemons:
            if daemon.process.poll() is not None:
                raise AssertionError("%s ended (exit code %s): %s" % (daemon.bridge_id, daemon.process.returncode,
                                                                      "\n".join(daemon.log()[-20:])))

    def close(self):
        for daemon in self.daemons:
            daemon.stop(signal.SIGKILL)
        for client in self.clients:
            try:
                client.close()
            except Exception:
                pass
        self.cluster.stop()

    def round_trips(self, count):
        """count commands, each from a client on another node than the
        daemon's, each waited for until its echo: their round trips in
        seconds (None for a command without echo)."""
        remotes = {id(n): self.remote(n) for n in self.cluster.nodes if n.running()}
        times = []
        for i in range(count):
            self.check_alive()
            daemon = self.daemons[i % len(self.daemons)]
            home = self.node_of(daemon)
            remote = next(r for r in remotes.values() if r.node is not home)
            times.append(remote.set(daemon.bridge_id, BOARD_IDS[0], 1, "ON" if (i // len(self.daemons)) % 2 == 0
                                    else "OFF"))
        for remote in remotes.values():
            self.close_client(remote)
        return times

    def failover(self, victim, commands=48, spread=3.0, move_leaders=False, settle=1.0, watch_elections=False,
                 in_flight=False):
        """Kills victim (SIGKILL) while QoS-1 commands for every daemon are
        published on the other nodes; with in_flight right after the command
        of the daemons on victim (within a millisecond: it may be on its way
        through victim then), each command saying when it was sent, as
        relayctl's do, else between two commands. What came of it:
          leaders   the MQTT streams and consumers victim led when killed
          connected {bridge: seconds from the kill until it was connected to
                     another node}, for the daemons that were on victim
          moved     {bridge: seconds from the kill until its status, boards
                     and boards' availability were published again}, for the
                     daemons that were on victim (None: not in LONG_WAIT)
          landed    {bridge: the node it is on now}
          unacked   commands the broker did not acknowledge
          lost      {bridge: Counter of frames not written}
          doubled   {bridge: Counter of frames written more than once}
          extra     {bridge: Counter of frames written that were not asked}
          wrong     {bridge: (path, relay) whose last frame is not its last command}
        The frames are counted settle seconds after the last one expected,
        or with in_flight once the broker has every command handed over and
        acknowledged (one whose first delivery was lost with victim is sent
        again after ack_wait) and a last command to each daemon came after
        them.
          refused   commands a daemon refused as sent before one it carried out
                     for the same relay (a late delivery)
          refused_wrongly (bridge, path, frame) of those, for which no later
                     command for the relay was sent
          blinked   bridges not on victim that were seen offline (their node
                     closed their connection while the cluster elected)
          offline   those of them not back online in LONG_WAIT
          elected   {(stream, consumer): seconds from the kill until another
                     node led it}, of those victim led, when watch_elections
                     (None: not in LONG_WAIT)
          caught_up seconds from the kill until the last command was carried
                     out (they are published until 3/4 of spread after it)"""
        self.check_alive()
        survivors = [n for n in self.cluster.nodes if n is not victim and n.running()]
        # What the daemons publish after the kill, as they publish it (see
        # NatsWatcher): not a kept copy from before, and not missed while an
        # MQTT watcher's node closed its connection.
        watcher = NatsWatcher(survivors[0], "relaydesk/#")
        publisher = self.client(survivors[-1], topics=())
        on_victim = [d for d in self.daemons if self.node_of(d) is victim]
        if move_leaders and not self.cluster.move_leaders_off(victim):
            raise AssertionError("%s still leads MQTT streams" % victim.name)
        monitor = next(n for n in self.cluster.cores if n is not victim and n.running())
        groups = {key for key, leader in self.cluster.leaders(monitor).items() if leader == victim.name}
        led = sorted("%s %s" % (s, c or "") for s, c in groups)
        since = watcher.mark()
        marks = {d.bridge_id: d.mark() for d in self.daemons}
        plan = commands_for(commands)
        sent = []  # (daemon, path, frame, MQTTMessageInfo)
        interval = spread / max(1, len(plan))
        killed = threading.Event()
        kill_at = []

        payloads = []  # of sent, by index

        def send(daemon, board, relay, on):
            topic = "relaydesk/%s/%s/relay/%d/set" % (daemon.bridge_id, BOARD_IDS[board], relay)
            payload = ("ON" if on else "OFF") + (" sent=%.6f" % time.time() if in_flight else "")
            info = publisher.client.publish(topic, payload, qos=1)
            sent.append((daemon, BOARDS[board][0], frame(relay, on), info))
            payloads.append(payload)

        def kill():
            kill_at.append(time.monotonic())
            victim.kill()
            killed.set()

        def publish():
            for i, (board, relay, on) in enumerate(plan):
                if i == len(plan) // 4 and not in_flight:
                    kill()
                # The daemons on victim first, so that the kill comes right
                # after their command.
                for daemon in sorted(self.daemons, key=lambda d: d not in on_victim):
                    send(daemon, board, relay, on)
                    if i == len(plan) // 4 and in_flight and daemon is (on_victim or self.daemons)[-1]:
                        kill()
                time.sleep(interval)

        thread = threading.Thread(target=publish, daemon=True)
        thread.start()
        killed.wait(LONG_WAIT)
        elected = {}
        if watch_elections:
            while len(elected) < len(groups) and time.monotonic() - kill_at[0] < LONG_WAIT:
                now = self.cluster.leaders(monitor)
                at = time.monotonic() - kill_at[0]
                for key in groups - set(elected):
                    if now.get(key) not in (None, victim.name):
                        elected[key] = at
                time.sleep(0.05)
            elected.update({key: None for key in groups - set(elected)})
        thread.join(LONG_WAIT)
        t_kill = kill_at[0]

        moved = {}
        for daemon in on_victim:
            base = "relaydesk/" + daemon.bridge_id
            topics = [(base + "/status", "online"), (base + "/boards", None)]
            topics += [(base + "/%s/availability" % b, "online") for b in BOARD_IDS]
            times = [watcher.first(t, p, since=since, after=t_kill, timeout=LONG_WAIT) for t, p in topics]
            moved[daemon.bridge_id] = None if None in times else max(times) - t_kill
        connected = {}
        for daemon in on_victim:
            at = daemon.connected_after(t_kill)
            connected[daemon.bridge_id] = None if at is None else at - t_kill

        unacked = 0
        end = time.monotonic() + LONG_WAIT
        for _, _, _, info in sent:
            info.wait_for_publish(max(0.01, end - time.monotonic()))
            unacked += 0 if info.is_published() else 1
        expected = collections.defaultdict(collections.Counter)
        for daemon, path, fr, info in sent:
            if info.is_published():
                expected[daemon.bridge_id][(path, fr)] += 1

        def refusals():
            """The commands the daemons refused as sent before one they
            carried out, as (daemon, path, frame) of sent; taken off the
            frames expected."""
            found = []
            for topic, payload, _ in watcher.messages[since:]:
                if not topic.endswith("/result"):
                    continue
                result = json.loads(payload)
                if "a command sent later" not in result.get("error", ""):
                    continue
                for i, (d, path, fr, info) in enumerate(sent):
                    if topic.split("/")[1] == d.bridge_id and result["payload"] == payloads[i]:
                        found.append((d, path, fr))
            return found
        got = {}
        if in_flight:
            # Everything handed over, a command sent again after ack_wait
            # too (one refused as late writes no frame, so the frames are
            # not counted to know).
            if self.cluster.delivered(LONG_WAIT) is None:
                raise AssertionError("the broker still has commands to hand over")
        else:
            for daemon in self.daemons:
                want = sum(expected[daemon.bridge_id].values())
                wait_until(lambda: len(board_frames(daemon, marks[daemon.bridge_id])) >= want, timeout=LONG_WAIT)
        self.check_alive()
        with_frames = [d for d in self.daemons if len(d.frame_times) > marks[d.bridge_id]]
        caught_up = max((d.frame_times[-1] for d in with_frames), default=t_kill) - t_kill
        if in_flight:
            # One more command to each daemon, whose frame and echo come
            # after what the daemon did with the others (and its results:
            # they go out on the same connection as the echo).
            before = watcher.mark()
            for daemon in self.daemons:
                send(daemon, 1, 16, False)
            for daemon, path, fr, info in sent[-len(self.daemons):]:
                info.wait_for_publish(LONG_WAIT)
                expected[daemon.bridge_id][(path, fr)] += 1
                echo = "relaydesk/%s/%s/relay/16" % (daemon.bridge_id, BOARD_IDS[1])
                if not wait_until(lambda: (path, fr) in board_frames(daemon, marks[daemon.bridge_id]),
                                  timeout=LONG_WAIT) or not watcher.first(echo, "OFF", since=before,
                                                                          timeout=LONG_WAIT):
                    raise AssertionError("%s took no command after the others: %s"
                                         % (daemon.bridge_id, "\n".join(daemon.log()[-20:])))
        else:
            # A second delivery would come now; one whose acknowledgement
            # the kill held back comes after the broker's ack_wait, which
            # settle waits out when it is longer than that.
            time.sleep(settle)
        # A command refused as late was not to be carried out: it was sent
        # before one for its relay that was (refused_wrongly: none was).
        refused = refusals()
        refused_wrongly = []
        for daemon, path, fr in refused:
            expected[daemon.bridge_id][(path, fr)] -= 1
            at = next(i for i, (d, p, f, _) in enumerate(sent) if (d, p, f) == (daemon, path, fr))
            if not any(d is daemon and p == path and f.split()[2] == fr.split()[2] for d, p, f, _ in sent[at + 1:]):
                refused_wrongly.append((daemon.bridge_id, path, fr))
        for daemon in self.daemons:
            got[daemon.bridge_id] = collections.Counter(board_frames(daemon, marks[daemon.bridge_id]))
        lost, doubled, extra = {}, {}, {}
        for daemon in self.daemons:
            want, have = expected[daemon.bridge_id], got[daemon.bridge_id]
            lost[daemon.bridge_id] = want - have
            doubled[daemon.bridge_id] = collections.Counter({k: v - 1 for k, v in have.items()
                                                             if k in want and v > 1})
            extra[daemon.bridge_id] = collections.Counter({k: v for k, v in have.items() if k not in want})
        # What each relay holds at the end against the last command for it:
        # a command delivered again after a newer one leaves the older state.
        wrong = {}
        for daemon in self.daemons:
            last_sent, last_written = {}, {}
            for d, path, fr, info in sent:
                if d is daemon and info.is_published():
                    last_sent[(path, fr.split()[2])] = fr
            for path, fr in board_frames(daemon, marks[daemon.bridge_id]):
                last_written[(path, fr.split()[2])] = fr
            wrong[daemon.bridge_id] = sorted(k for k, fr in last_sent.items() if last_written.get(k) != fr)
        # A daemon on a surviving node may be disconnected by it while the
        # cluster elects (its will says offline) and connects again: it is
        # to be back online, on the same terms as the moved ones.
        last_offline = {}
        for i, (t, p, _) in enumerate(watcher.messages[since:], since):
            if (t.endswith("/status") and p == "offline"
                    and t.split("/")[1] not in {d.bridge_id for d in on_victim}):
                last_offline[t.split("/")[1]] = i
        blinked = sorted(last_offline)
        offline = [bridge for bridge in blinked
                   if watcher.first("relaydesk/%s/status" % bridge, "online", since=last_offline[bridge] + 1,
                                    timeout=LONG_WAIT) is None]
        landed = {d.bridge_id: (self.node_of(d).name if self.node_of(d) else None) for d in self.daemons}
        watcher.close()
        self.close_client(publisher)
        return {"refused": len(refused), "refused_wrongly": refused_wrongly, "wrong": wrong, "leaders": led, "connected": connected, "moved": moved, "landed": landed, "unacked": unacked, "lost": lost, "doubled": doubled,
                "extra": extra, "offline": offline, "blinked": blinked, "sent": len(sent), "elected": elected,
                "caught_up": caught_up}


class FleetTest:
    """A Fleet for each test (its access nodes: access), and the check of a
    node killed under commands."""

    access = 0
    # The broker's ack_wait in seconds; None: nats_harness.ACK_WAIT.
    ack_wait = None
    # The kill comes within a millisecond of a command's publish, the
    # commands say when they were sent, as relayctl's do, and the outcome is
    # looked at once the broker has handed over everything.
    in_flight = False

    def setUp(self):
        self._folder = tempfile.TemporaryDirectory(prefix="relaydesk-cluster-")
        try:
            # stops what it started when it fails
            self.fleet = Fleet(self._folder.name, access=self.access, ack_wait=self.ack_wait)
        except BaseException:
            self._folder.cleanup()
            raise

    def tearDown(self):
        self.fleet.close()
        self._folder.cleanup()

    def kill_and_check(self, victim, move_leaders):
        """victim killed while commands are published; the daemons on it are
        on another node and republished, and nothing is lost, doubled or left
        older. A JetStream node that serves no client
        (an access node's core) moves no daemon."""
        fleet = self.fleet
        moving = [d.bridge_id for d in fleet.daemons if fleet.node_of(d) is victim]
        self.assertTrue(moving or victim not in fleet.cluster.nodes)
        # States known before, republished after the move.
        remote = fleet.remote(next(n for n in fleet.cluster.nodes if n is not victim))
        for bridge in moving:
            self.assertIsNotNone(remote.set(bridge, BOARD_IDS[0], 16, "ON"))
        losses = {d.bridge_id: sum("connection lost" in line for line in d.log()) for d in fleet.daemons}
        fleet.close_client(remote)
        # The republished states are watched by a plain NATS subscription:
        # an MQTT client's connection may be closed by its node while the
        # cluster elects, and one that paho connects again seconds later
        # misses what was published meanwhile and gets only the kept copy.
        watcher = NatsWatcher(next(n for n in reversed(fleet.cluster.nodes) if n is not victim),
                              "relaydesk/+/+/relay/16")
        self.addCleanup(watcher.close)
        since = watcher.mark()
        outcome = fleet.failover(victim, commands=48, spread=3.0, move_leaders=move_leaders,
                                 in_flight=self.in_flight)
        print("\nkilled %s, which led %d MQTT streams and consumers: connected again after %s s, "
              "republished after %s s; frames written twice: %d, relays left in an older state: %d; "
              "commands refused as sent before a newer one for their relay: %d; "
              "daemons on surviving nodes disconnected while it elected: %d"
              % (victim.name, len(outcome["leaders"]), outcome["connected"], outcome["moved"],
                 sum(sum(c.values()) for c in outcome["doubled"].values()),
                 sum(len(w) for w in outcome["wrong"].values()),
                 outcome["refused"], len(outcome["blinked"])),
              file=sys.stderr)
        self.assertEqual(sorted(outcome["moved"]), moving)
        for bridge, seconds in outcome["moved"].items():
            self.assertIsNotNone(seconds, "timed out waiting for %s to come back" % bridge)
            self.assertNotEqual(outcome["landed"][bridge], victim.name)
            # The daemon republishes its states at once; while the cluster
            # elects, a node holds each QoS-1 message up to 4 s before it
            # passes it on, and may close the connection and have the daemon
            # connect again.
            self.assertTrue(watcher.first("relaydesk/%s/%s/relay/16" % (bridge, BOARD_IDS[0]), "ON",
                                          since=since, timeout=LONG_WAIT),
                            "timed out waiting for the state to be republished")
        self.assertEqual(outcome["unacked"], 0)
        for bridge in outcome["lost"]:
            with self.subTest(bridge=bridge):
                self.assertEqual(outcome["lost"][bridge], collections.Counter(), "lost")
                self.assertEqual(outcome["extra"][bridge], collections.Counter(), "not asked for")
                self.assertEqual(outcome["doubled"][bridge], collections.Counter(), "carried out twice")
                self.assertEqual(outcome["wrong"][bridge], [], "left in an older state")
        self.assertEqual(outcome["refused_wrongly"], [], "refused with no newer command for the relay")
        self.assertEqual(outcome["offline"], [], "a daemon on a surviving node went offline and stayed so")
        # One that its node disconnected while the cluster elected (FLEET.md)
        # connected again on its own; the others kept their connections.
        for daemon in fleet.daemons:
            if daemon.bridge_id not in moving and daemon.bridge_id not in outcome["blinked"]:
                self.assertEqual(sum("connection lost" in line for line in daemon.log()), losses[daemon.bridge_id],
                                 "%s, on a surviving node, lost its connection" % daemon.bridge_id)

class ClusterTest(FleetTest, unittest.TestCase):
    """Three nodes and three daemons, each first on another node."""

    def test_commands_cross_the_cluster_and_are_echoed(self):
        fleet = self.fleet
        # Each daemon is on the first node of its list.
        self.assertEqual([fleet.node_of(d) for d in fleet.daemons], fleet.cluster.nodes)
        marks = [d.mark() for d in fleet.daemons]
        expected = [collections.Counter() for _ in fleet.daemons]
        for node in fleet.cluster.nodes:
            remote = fleet.remote(node)
            for i, daemon in enumerate(fleet.daemons):
                if fleet.node_of(daemon) is node:
                    continue
                relay = 1 + fleet.cluster.nodes.index(node)
                for word in ("ON", "OFF"):
                    with self.subTest(node=node.name, bridge=daemon.bridge_id, word=word):
                        self.assertIsNotNone(remote.set(daemon.bridge_id, BOARD_IDS[1], relay, word),
                                             "no echo")
                        expected[i][(BOARDS[1][0], frame(relay, word == "ON"))] += 1
        # The doubles' output is read on threads of the test's own; a frame
        # written twice would come with the others.
        for i, daemon in enumerate(fleet.daemons):
            wait_until(lambda: len(board_frames(daemon, marks[i])) >= sum(expected[i].values()))
        time.sleep(0.3)
        for i, daemon in enumerate(fleet.daemons):
            self.assertEqual(collections.Counter(board_frames(daemon, marks[i])), expected[i])

    def test_relayctl_on_any_node_switches_a_board_on_another_and_lists_the_fleet(self):
        relayctl = os.environ.get("RELAYCTL")
        if not relayctl:
            self.skipTest("RELAYCTL names no relayctl to run")
        fleet = self.fleet
        for node in fleet.cluster.nodes:
            login = ["--username", nats_harness.MQTT_USER, "--password-file", fleet.password_file()]
            listed = subprocess.run([relayctl, "--broker", node.url] + login + ["list", "--json"],
                                    capture_output=True, text=True, timeout=LONG_WAIT)
            self.assertEqual(listed.returncode, 0, listed.stderr)
            online = {(bridge["bridge"], board["id"]) for bridge in json.loads(listed.stdout)
                      for board in bridge["boards"] if bridge["online"] and board["online"]}
            for daemon in fleet.daemons:
                for board in BOARD_IDS:
                    self.assertIn((daemon.bridge_id, board), online, (node.name, listed.stdout))
            for daemon in fleet.daemons:
                if fleet.node_of(daemon) is node:
                    continue
                relay = 4 + fleet.cluster.nodes.index(node)
                since = daemon.mark()
                with self.subTest(node=node.name, bridge=daemon.bridge_id):
                    done = subprocess.run([relayctl, "--broker", node.url] + login + ["--board",
                                           "%s/%s" % (daemon.bridge_id, BOARD_IDS[0]), "set", str(relay), "on",
                                           str(relay), "off"], capture_output=True, text=True,
                                          timeout=LONG_WAIT)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    # Each command's echo came before relayctl went on, so its
                    # frames were written, once each, in order (the double's
                    # output is read on a thread of the test's own).
                    wait_until(lambda: len(board_frames(daemon, since)) >= 2)
                    self.assertEqual(board_frames(daemon, since),
                                     [(BOARDS[0][0], frame(relay, True)), (BOARDS[0][0], frame(relay, False))])

    def test_a_daemon_whose_node_is_killed_is_on_another_and_loses_nothing(self):
        # The node leads none of the MQTT streams (its leaders were moved, as
        # a planned shutdown moves them): what is measured is the daemon's
        # move, not the cluster's election of new leaders.
        nodes = self.fleet.cluster.nodes
        meta = nodes[0].meta_leader()
        victim = next(n for n in nodes if n.name != meta)
        self.kill_and_check(victim, move_leaders=True)

    def test_no_command_is_lost_or_doubled_when_the_killed_node_leads_the_cluster(self):
        # The worst case: the node leads the cluster's metadata and what of
        # the MQTT streams and consumers it leads. nats-server elects new
        # leaders only after its election timeout (4 to 9 s), and until then
        # takes no session and stores nothing: the move takes that long, and
        # nothing is lost, nor carried out twice within the second after.
        # A command whose acknowledgement the kill held back past the
        # broker's ack_wait (30 s) would come again later than this test
        # looks: the long form waits that out (nats_harness.ACK_WAIT).
        nodes = self.fleet.cluster.nodes
        meta = nodes[0].meta_leader()
        victim = next((n for n in nodes if n.name == meta), nodes[0])
        self.kill_and_check(victim, move_leaders=False)


class AccessNodesTest(FleetTest, unittest.TestCase):
    """Three JetStream nodes, which keep the sessions and messages, and three
    access nodes without JetStream, which serve the MQTT clients: the
    daemons and clients are on the access nodes only. An access node leads
    nothing, so the one a daemon is on is killed with the leaders wherever
    they are; a JetStream node's death leaves every daemon where it is."""

    access = 3
    # A command on its way through the access node killed is sent again
    # after ack_wait, after the commands published since: a short one has
    # it come within the test, and the commands' sent times keep it from
    # undoing those. The JetStream node's election outlasts it, so commands
    # carried out meanwhile come again too, and are not carried out twice.
    ack_wait = 4.0
    in_flight = True

    def test_a_daemon_whose_access_node_is_killed_is_on_another_and_loses_nothing(self):
        fleet = self.fleet
        self.kill_and_check(fleet.node_of(fleet.daemons[0]), move_leaders=False)

    def test_a_jetstream_node_killed_moves_no_daemon_and_loses_nothing(self):
        # The one that leads the most of the MQTT streams and consumers:
        # the commands wait for the cluster's election and are carried out
        # once each after it; no daemon loses its connection.
        fleet = self.fleet
        leaders = list(fleet.cluster.leaders().values())
        victim = max(fleet.cluster.cores, key=leaders.count)
        self.kill_and_check(victim, move_leaders=False)


class FleetExamples(unittest.TestCase):
    """FLEET.md's cluster examples, which the tests above run as they are
    written (nats_harness.py reads them), agree with one another and with
    what the guide says of them."""

    def test_the_daemons_urls_are_what_the_access_nodes_listen_on(self):
        daemon = nats_harness.fleet_example("username = " + nats_harness.MQTT_USER)
        access = nats_harness.fleet_example("server_name: mq-1")
        brokers = [line for line in daemon.split("\n") if line.startswith("broker")]
        # One line: a second is refused.
        self.assertEqual(len(brokers), 1, daemon)
        urls = brokers[0].split("=", 1)[1].split()
        self.assertEqual(len(urls), 3, urls)
        listener = re.search(r"^mqtt \{ listen: ([0-9.]+):(\d+)(.*)\}$", access, re.MULTILINE)
        self.assertIsNotNone(listener, access)
        tls = "tls" in listener.group(3)
        for url in urls:
            scheme, port = re.match(r"^(mqtts?)://[^:/]+:(\d+)$", url).groups()
            self.assertEqual(scheme, "mqtts" if tls else "mqtt", "%s against the listener %s" % (url, listener.group(0)))
            self.assertEqual(port, listener.group(2), url)
        # The daemons log in as the user the nodes let in on MQTT.
        self.assertIn("username = %s" % nats_harness.MQTT_USER, daemon.split("\n"))
        self.assertTrue(any(line.startswith("password_file = ") for line in daemon.split("\n")), daemon)

    def test_every_node_has_authorization_and_monitoring_on_loopback(self):
        for first in ("server_name: js-1", "server_name: mq-1"):
            with self.subTest(node=first):
                node = nats_harness.fleet_example(first)
                self.assertRegex(node, r"(?m)^http: 127\.0\.0\.1:\d+$")
                self.assertRegex(node, r"(?m)^authorization \{$")
                for user, kind in ((nats_harness.ADMIN_USER, "STANDARD"), (nats_harness.MQTT_USER, "MQTT")):
                    self.assertRegex(node, r'\{user: %s, password: "\$2a\$11\$[^"]+", allowed_connection_types: '
                                     r'\["%s"\]\}' % (user, kind))
        # The JetStream nodes' MQTT listener on loopback only.
        self.assertRegex(nats_harness.fleet_example("server_name: js-1"), r"(?m)^mqtt \{ listen: 127\.0\.0\.1:")

    def test_the_harness_renders_each_example(self):
        # Every line it replaces is there once (else it raises), and what it
        # leaves is the example's.
        with tempfile.TemporaryDirectory(prefix="relaydesk-examples-") as folder:
            cluster = Cluster(folder, access=1, login=True)
            for node, first in ((cluster.cores[0], "server_name: js-1"), (cluster.access[0], "server_name: mq-1")):
                with open(node.conf) as f:
                    written = f.read().split("\n")
                example = nats_harness.fleet_example(first).split("\n")
                kept = [line for line in example if line in written]
                self.assertEqual([line for line in written if line in example], kept)
                self.assertIn("  name: relaydesk", kept)


class ScriptedBroker(LoopbackServer):
    """A broker of a few lines on loopback that speaks MQTT 3.1.1 only, as
    nats-server does: an MQTT 5 CONNECT gets the 3.1.1 refusal "unacceptable
    protocol version" and the connection closed. It keeps every CONNECT
    (level, flags, client id) and SUBSCRIBE (topic, options byte)."""

    def __init__(self):
        self.connects = []
        self.subscriptions = []
        super().__init__()

    @staticmethod
    def _packet(conn):
        head, _, body = read_packet(conn)
        return head[0], body

    def serve(self, conn):
        conn.settimeout(10)
        try:
            while not self.closed.is_set():
                kind, body = self._packet(conn)
                if kind >> 4 == 1:  # CONNECT
                    name = int.from_bytes(body[0:2], "big")
                    level, flags = body[2 + name], body[3 + name]
                    rest = body[6 + name:]
                    if level == 5:
                        rest = rest[1 + rest[0]:]  # properties (a short length)
                    client_id = rest[2:2 + int.from_bytes(rest[0:2], "big")].decode()
                    with self.lock:
                        self.connects.append((level, flags, client_id))
                    if level != 4:
                        conn.sendall(b"\x20\x02\x00\x01")
                        return
                    conn.sendall(b"\x20\x02\x00\x00")
                elif kind >> 4 == 8:  # SUBSCRIBE
                    packet_id, rest, granted = body[0:2], body[2:], b""
                    while rest:
                        size = int.from_bytes(rest[0:2], "big")
                        with self.lock:
                            self.subscriptions.append((rest[2:2 + size].decode(), rest[2 + size]))
                        granted += bytes([min(rest[2 + size] & 3, 1)])
                        rest = rest[3 + size:]
                    conn.sendall(bytes([0x90, 2 + len(granted)]) + packet_id + granted)
                elif kind >> 4 == 3 and (kind >> 1) & 3:  # PUBLISH at QoS 1
                    size = int.from_bytes(body[0:2], "big")
                    conn.sendall(b"\x40\x02" + body[2 + size:4 + size])
                elif kind >> 4 == 12:  # PINGREQ
                    conn.sendall(b"\xd0\x00")
        except (OSError, IndexError):
            pass
        finally:
            conn.close()


class OnlyMqtt311(unittest.TestCase):
    """A broker that refuses MQTT 5: the daemon speaks 3.1.1 to it."""

    def test_the_daemon_falls_back_to_3_1_1_with_its_persistent_session(self):
        broker = ScriptedBroker()
        daemon = Bridge(None, boards=BOARDS[:1], bridge_id="lab", broker_urls=[broker.url])
        try:
            self.assertTrue(daemon.wait_log("connected to " + broker.url), daemon.log())
            self.assertTrue(wait_until(lambda: len(broker.subscriptions) >= 3), broker.subscriptions)
            wait_until(lambda: len(broker.connects) >= 4)  # the board's two as well
        finally:
            daemon.stop(signal.SIGKILL)
            broker.close()
        bridge = [(level, flags) for level, flags, cid in broker.connects if cid == "relaydesk-mqtt-lab"]
        board = [(level, flags) for level, flags, cid in broker.connects if cid == "relaydesk-mqtt-lab-p-1-1"]
        # MQTT 5 first, then 3.1.1 at once.
        self.assertEqual([level for level, _ in bridge], [5, 4], broker.connects)
        self.assertEqual([level for level, _ in board], [5, 4], broker.connects)
        flags = bridge[1][1]
        self.assertEqual(flags & 0x02, 0, "the bridge's session is to be kept (clean session unset)")
        self.assertEqual(flags & 0x3C, 0x04 | 0x08 | 0x20, "a will, QoS 1, retained")
        self.assertEqual(board[1][1] & 0x02, 0x02, "a board's connection has a clean session")
        commands = [(t, o) for t, o in broker.subscriptions if t.endswith("/set") or t.endswith("/pulse")]
        self.assertEqual(sorted(t for t, o in commands),
                         ["relaydesk/lab/+/all/set", "relaydesk/lab/+/relay/+/pulse", "relaydesk/lab/+/relay/+/set"])
        # No subscription options in 3.1.1: the byte is the QoS alone.
        self.assertEqual({o for t, o in commands}, {1})
        told = [line for line in daemon.log() if "speaks MQTT 3.1.1 only" in line]
        self.assertEqual(len(told), 1, daemon.log())


class OnNats(unittest.TestCase):
    """One nats-server node, which speaks MQTT 3.1.1 only."""

    def setUp(self):
        self._folder = tempfile.TemporaryDirectory(prefix="relaydesk-nats-")
        self.cluster = Cluster(self._folder.name, count=1)
        self.node = self.cluster.nodes[0]
        self.daemons = []
        self.clients = []
        try:
            self.cluster.start()
        except BaseException:
            self.cluster.stop()
            self._folder.cleanup()
            raise

    def tearDown(self):
        for daemon in self.daemons:
            daemon.stop(signal.SIGKILL)
        for client in self.clients:
            client.close()
        self.cluster.stop()
        self._folder.cleanup()

    def daemon(self):
        daemon = Bridge(None, boards=BOARDS[:1], bridge_id="lab", broker_urls=[self.node.url])
        self.daemons.append(daemon)
        return daemon

    def client(self, topics=("relaydesk/#",)):
        client = TimedClient(self.node, topics=topics)
        self.clients.append(client)
        return client

    def test_a_retained_command_replayed_at_subscription_is_ignored(self):
        publisher = self.client(topics=())
        base = "relaydesk/lab/" + BOARD_IDS[0]
        publisher.publish(base + "/relay/2/set", "ON", retain=True)
        watcher = self.client()
        daemon = self.daemon()
        result = watcher.wait(base + "/result", timeout=LONG_WAIT)
        self.assertIsNotNone(result, daemon.log())
        self.assertIn("a retained command is ignored", json.loads(result)["error"])
        self.assertEqual(daemon.written(), [])
        # A live command is carried out, and echoed.
        since = watcher.mark()
        publisher.publish(base + "/relay/2/set", "OFF")
        self.assertEqual(daemon.wait_frames(1), [frame(2, False)])
        self.assertEqual(watcher.wait(base + "/relay/2", "OFF", since=since), "OFF")

    def test_commands_published_while_the_daemon_is_away_are_carried_out_on_its_return(self):
        watcher = self.client()
        daemon = self.daemon()
        base = "relaydesk/lab/" + BOARD_IDS[0]
        self.assertTrue(watcher.first(base + "/availability", "online", timeout=LONG_WAIT), daemon.log())
        # A board's availability comes on a connection of its own, and this
        # broker makes the bridge's command subscription (a JetStream
        # consumer) in its own time: a command published before it is there
        # reaches nobody. One command after another, each for a relay of its
        # own, until one is carried out: then the session holds the
        # subscription.
        tried = [r for r in range(1, 17) if r != 7]
        for count, relay in enumerate(tried, 1):
            watcher.publish(base + "/relay/%d/set" % relay, "ON")
            if daemon.wait_frames(1, timeout=LONG_WAIT / len(tried)):
                break
        self.assertTrue(daemon.written(), daemon.log())
        self.assertEqual(daemon.stop(), 0)
        self.daemons.remove(daemon)
        watcher.publish(base + "/relay/7/set", "ON")
        again = self.daemon()
        self.assertIn(frame(7, True), again.wait_frames(1, timeout=LONG_WAIT),
                      "\n".join(daemon.log() + ["-- again:"] + again.log()))
        self.assertTrue(again.wait_log("session kept"), again.log())
        # Each command carried out once at most, by one of the two; relay 7's
        # by the daemon that came back.
        both = daemon.written() + again.written()
        self.assertEqual(sorted(both), sorted(set(both)), both)
        self.assertNotIn(frame(7, True), daemon.written())
        self.assertLessEqual(set(both), {frame(r, True) for r in tried[:count] + [7]}, both)

def main():
    parser = argparse.ArgumentParser(description="relaydesk-mqtt on a three-node cluster: failovers and "
                                     "round trips, as figures")
    parser.add_argument("--rounds", type=int, default=10,
                        help="failovers of each kind (leaders moved first; as they fall), each of another node")
    parser.add_argument("--daemons", type=int, default=6)
    parser.add_argument("--commands", type=int, default=1000, help="round trips measured")
    parser.add_argument("--ack-wait", type=float, default=nats_harness.ACK_WAIT,
                        help="the broker's ack_wait in seconds (30 as installed)")
    parser.add_argument("--access", type=int, default=0,
                        help="access nodes (MQTT, no JetStream) beside the three JetStream nodes, serving the "
                        "daemons and clients; the failovers are then of an access node a daemon is on, and of a "
                        "JetStream node")
    parser.add_argument("--in-flight", action="store_true",
                        help="kill within a millisecond of a command's publish, the commands saying when they were "
                        "sent (as relayctl's do), and count once the broker has handed over everything")
    args = parser.parse_args()
    nats_harness.ACK_WAIT = args.ack_wait
    failures = 0
    with tempfile.TemporaryDirectory(prefix="relaydesk-cluster-") as folder:
        fleet = Fleet(folder, args.daemons, access=args.access)
        try:
            trips = fleet.round_trips(args.commands)
            done = sorted(t for t in trips if t is not None)
            print("round trip across the cluster (publish on one node, daemon on another, echo back), "
                  "%d commands, %d without echo: p50 %.2f ms, p99 %.2f ms, max %.2f ms"
                  % (len(trips), len(trips) - len(done), 1000 * percentile(done, 50),
                     1000 * percentile(done, 99), 1000 * done[-1]), flush=True)
            failures += len(trips) - len(done)
            if args.access:
                kinds = [("an access node killed", False, False), ("a JetStream node killed", False, True)]
            else:
                kinds = [("leaders moved off the node first", True, False), ("leaders as they fall", False, False)]
            for kind, move_leaders, core in kinds:
                connected, moved, elections, caught_up = [], [], [], []
                for i in range(args.rounds):
                    # The next node, in turn, that a daemon is on (and, with
                    # the leaders moved, that does not lead the metadata);
                    # or the next JetStream node.
                    nodes = fleet.cluster.nodes
                    homes = {fleet.node_of(d).name for d in fleet.daemons}
                    turn = [nodes[(i + k) % len(nodes)] for k in range(len(nodes))]
                    victim = fleet.cluster.cores[i % len(fleet.cluster.cores)] if core else \
                        next((n for n in turn if n.name in homes
                              and not (move_leaders and n.meta_leader() == n.name)), None) \
                        or next(n for n in turn if n.name in homes)
                    # Where nothing was held back by an election, a second
                    # delivery comes at once; else a command sent again after
                    # ack_wait is counted too.
                    # The cluster elects new leaders when the node led some.
                    elects = core or not (move_leaders or args.access)
                    outcome = fleet.failover(victim, move_leaders=move_leaders,
                                             settle=nats_harness.ACK_WAIT + 1.0 if elects else 1.0,
                                             watch_elections=elects, in_flight=args.in_flight)
                    lost = sum(sum(c.values()) for c in outcome["lost"].values())
                    doubled = sum(sum(c.values()) for c in outcome["doubled"].values())
                    extra = sum(sum(c.values()) for c in outcome["extra"].values())
                    wrong = sum(len(w) for w in outcome["wrong"].values())
                    times = list(outcome["moved"].values())
                    moved += times
                    connected += list(outcome["connected"].values())
                    limit = ELECTED if elects else FAILOVER
                    bad = lost or doubled or extra or wrong or outcome["unacked"] or outcome["offline"] or \
                        outcome["refused_wrongly"] or \
                        any(t is None or t > limit for t in times)
                    failures += bool(bad)
                    caught_up.append(outcome["caught_up"])
                    print("%s, round %d: killed %s (leading %d of the MQTT streams and consumers), %d daemons "
                          "moved, republished after %s s; %d commands, %d unacknowledged, %d lost, %d twice, "
                          "%d not asked, %d relays left in an older state, %d refused as sent before a newer one, "
                          "the last carried out %.2f s after the kill; offline elsewhere: %s"
                          % (kind, i + 1, victim.name, len(outcome["leaders"]), len(times),
                             ", ".join("-" if t is None else "%.2f" % t for t in times),
                             outcome["sent"], outcome["unacked"], lost, doubled, extra, wrong, outcome["refused"],
                             outcome["caught_up"], ", ".join(outcome["offline"]) or "none"), flush=True)
                    times = sorted(t for t in outcome["elected"].values() if t is not None)
                    elections += times
                    if outcome["elected"]:
                        print("    the killed node's %d streams and consumers led elsewhere after %s s "
                              "(another node's monitoring port)%s"
                              % (len(outcome["elected"]),
                                 "%.2f to %.2f" % (times[0], times[-1]) if times else "-",
                                 "; %d not in %.0f s" % (len(outcome["elected"]) - len(times), LONG_WAIT)
                                 if len(times) < len(outcome["elected"]) else ""), flush=True)
                    fleet.cluster.restart(victim)
                if elections:
                    print("failover, %s: a new leader for a stream or consumer the killed node led, %d: "
                          "min %.2f s, median %.2f s, max %.2f s after the kill"
                          % (kind, len(elections), min(elections),
                             statistics.median(elections), max(elections)))
                print("failover, %s: the last command carried out after median %.2f s, max %.2f s after the kill "
                      "(published until %.2f s after it)" % (kind, statistics.median(caught_up), max(caught_up),
                                                            3.0 * 3 / 4))
                for name, values in (("connected to another node", connected), ("republished", moved)):
                    measured = sorted(t for t in values if t is not None)
                    if measured:
                        print("failover, %s: %s after the kill, %d moves (%d not within %.0f s): "
                              "median %.2f s, max %.2f s" % (kind, name, len(values), len(values) - len(measured),
                                                           LONG_WAIT, statistics.median(measured), measured[-1]))
        finally:
            fleet.close()
    print("faults (rounds with one, round trips without echo): %d" % failures)
    return 1 if failures else 0


def percentile(values, p):
    if not values:
        return float("nan")
    k = min(len(values) - 1, max(0, int(round(p / 100.0 * len(values) + 0.5)) - 1))
    return values[k]


if __name__ == "__main__":
    sys.exit(main())
