"""relayctl --broker against a real mosquitto on loopback, with relaydesk-mqtt
on fake boards (the HID and monitor doubles) as the bridge it talks to."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import nats_harness
import test_bridge
import paho.mqtt.client as mqtt

from mqtt_harness import (BOARD, BOARD_BASE as BASE, BOARD_ID as ID, BrokerTest, LOOPBACK, LoopbackServer,
                          OneBoardTest, WAIT, frame, free_port, read_packet, wait_until)

RELAYCTL = os.environ.get("RELAYCTL", "")


class RemoteTest(OneBoardTest):
    """A broker, a bridge "lab" with one board, and relayctl run against them."""

    def relayctl(self, *args, url=None, timeout=20):
        """relayctl --broker URL args...: its exit code, standard output and error."""
        command = [RELAYCTL, "--broker", url or self.broker.url] + list(args)
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
        return done.returncode, done.stdout, done.stderr

    def on_board(self, *args, **kwargs):
        return self.relayctl("--board", "lab/" + ID, *args, **kwargs)


class RemoteCommands(RemoteTest, unittest.TestCase):
    """Each command reaches the board through the bridge and ends with its echo."""

    def test_set_all_and_chase_write_their_frames_in_order(self):
        chase = [frame(r, True) for r in range(1, 17)] + [frame(r, False) for r in range(16, 0, -1)]
        cases = [  # arguments, frames
            (["set", "3", "on"], [frame(3, True)]),
            (["set", "3", "off", "16", "on", "3", "on"], [frame(3, False), frame(16, True), frame(3, True)]),
            (["all", "on"], [frame(r, True) for r in range(1, 17)]),
            (["all", "off"], [frame(r, False) for r in range(1, 17)]),
            (["chase", "--cycles", "1", "--step", "1"], chase),
            (["--topic-root", "relaydesk", "--bridge", "lab", "--board", ID, "set", "1", "on"], [frame(1, True)]),
        ]
        for args, frames in cases:
            with self.subTest(args=args):
                since = self.daemon.mark()
                if "--bridge" in args:
                    code, out, err = self.relayctl(*args)
                else:
                    code, out, err = self.on_board(*args)
                self.assertEqual((code, err), (0, ""))
                # Done only after the echo: every frame is written by then.
                self.assertEqual(self.daemon.wait_frames(len(frames), since), frames)

    def echoed_before_goodbye(self, relay, payload):
        """Whether the broker handed relayctl the echo payload of relay
        before relayctl said goodbye (another client's copy may come later:
        the broker's log holds the order of what it did; it gives a
        message's length, not its text)."""
        def lines():
            with open(self.broker.log) as f:
                return f.read().splitlines()

        self.assertTrue(wait_until(lambda: any("Received DISCONNECT from relayctl-" in l for l in lines())),
                        "timed out waiting for relayctl's DISCONNECT in the broker's log")
        log = lines()
        gone = next(i for i, l in enumerate(log) if "Received DISCONNECT from relayctl-" in l)
        echoed = [i for i, l in enumerate(log)
                  if "Sending PUBLISH to relayctl-" in l and "'%s/relay/%d'" % (BASE, relay) in l
                  and "(%d bytes)" % len(payload) in l]
        self.assertTrue(echoed and echoed[0] < gone, "\n".join(log[-40:]))

    def test_the_exit_comes_after_the_echo(self):
        since = self.watcher.mark()
        code, _, err = self.on_board("set", "7", "on")
        self.assertEqual((code, err), (0, ""))
        self.echoed_before_goodbye(7, "ON")
        self.assertEqual(self.watcher.wait(BASE + "/relay/7", since=since), "ON")

    def test_commands_are_qos_1_and_never_retained(self):
        self.assertEqual(self.on_board("set", "5", "on")[0], 0)
        self.assertEqual(self.on_board("all", "off")[0], 0)
        later = self.client(topics=(BASE + "/relay/+/set", BASE + "/all/set"))
        time.sleep(0.3)
        self.assertEqual(later.messages, [], "a command was retained")
        log = open(self.broker.log).read()
        self.assertIn("Received PUBLISH from relayctl-", log)
        for line in log.splitlines():
            if "Received PUBLISH from relayctl-" in line:
                self.assertIn("q1, r0", line)

    def test_commands_carry_their_sent_time_and_one_sent_before_a_newer_is_refused(self):
        # relayctl's commands say when they were sent (the board list says
        # the bridge reads it). A command for relay 6 sent an hour from now,
        # carried out first, makes relayctl's a command sent before it, as
        # a late one that a broker hands over after a newer one would be.
        since = self.watcher.mark()
        first = self.daemon.mark()
        self.assertEqual(self.on_board("set", "6", "on"), (0, "", ""))
        # The frame line is read from the double on a thread of its own:
        # wait for it, so that the mark below comes after it.
        self.assertEqual(self.daemon.wait_frames(1, first), [frame(6, True)])
        # The watcher is another subscriber: the broker may hand it the
        # command after the bridge has carried it out.
        self.assertIsNotNone(self.watcher.wait(BASE + "/relay/6/set", since=since))
        sent = [p for t, p, r in self.watcher.messages[since:] if t == BASE + "/relay/6/set"]
        self.assertEqual(len(sent), 1, sent)
        word, stamp = sent[0].split(" ")
        self.assertEqual(word, "ON")
        self.assertRegex(stamp, r"^sent=\d+\.\d{6}$")
        frames = self.daemon.mark()
        later = "%.6f" % (float(stamp[5:]) + 3600)
        self.watcher.publish(BASE + "/relay/6/set", "OFF sent=" + later)
        self.assertEqual(self.daemon.wait_frames(1, frames), [frame(6, False)])
        code, _, err = self.on_board("set", "6", "on")
        self.assertEqual(code, 1, err)
        self.assertIn("relay 6 on: relay 6: a command sent later (at %s) was carried out" % later, err)
        time.sleep(0.2)
        self.assertEqual(self.daemon.written(frames), [frame(6, False)])

    def test_pulse_switches_on_and_the_bridge_off_after_its_time(self):
        since = self.daemon.mark()
        code, _, err = self.on_board("pulse", "4", "400ms")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(self.daemon.wait_frames(2, since), [frame(4, True), frame(4, False)])
        # relayctl was there until the pulse ended: it had the off's echo.
        self.echoed_before_goodbye(4, "OFF")

    def test_an_interrupted_pulse_switches_its_relay_off_at_once(self):
        since = self.daemon.mark()
        process = subprocess.Popen([RELAYCTL, "--broker", self.broker.url, "--board", "lab/" + ID,
                                    "pulse", "2", "60s"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertEqual(self.daemon.wait_frames(1, since), [frame(2, True)])
            process.send_signal(signal.SIGINT)
            out, err = process.communicate(timeout=WAIT)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        self.assertEqual((process.returncode, err), (130, ""))
        self.assertEqual(self.daemon.wait_frames(2, since), [frame(2, True), frame(2, False)])

    def test_json_outcome(self):
        code, out, _ = self.on_board("--json", "set", "1", "on", "2", "off")
        self.assertEqual(code, 0)
        self.assertEqual(json.loads(out), {"exit_code": 0, "bridge": "lab", "board": ID, "sent": 2, "failed": 0,
                                           "unconfirmed": 0, "errors": []})
        code, out, _ = self.on_board("--json", "chase", "--cycles", "2", "--step", "1")
        self.assertEqual(json.loads(out), {"exit_code": 0, "bridge": "lab", "board": ID, "sent": 64, "failed": 0,
                                           "unconfirmed": 0, "cycles": 2, "interrupted": False, "errors": []})
        code, out, _ = self.on_board("chase", "--cycles", "1", "--step", "1")
        self.assertEqual((code, out), (0, "chase: 1 cycle done, 32 commands sent, 0 failed\n"))


class RemoteKinds(BrokerTest, unittest.TestCase):
    """A 16c0:05df board of two relays through the bridge: relayctl takes
    its relay count from the bridge's board list, as it does from a board
    of this machine."""

    BOARD = ("/dev/hidraw2", "1-2", "FB001", "16c0:05df", "USBRelay2")

    def setUp(self):
        super().setUp()
        self.watcher = self.client()
        self.daemon = self.bridge(boards=[self.BOARD], args=["--ids", "16c0:05df"])
        self.online(self.watcher)
        self.assertEqual(self.watcher.wait("relaydesk/lab/p-1-2/availability", "online"), "online")

    def relayctl(self, *args):
        done = subprocess.run([RELAYCTL, "--broker", self.broker.url, "--board", "lab/p-1-2"] + list(args),
                              capture_output=True, text=True, timeout=20)
        return done.returncode, done.stderr

    def test_all_and_chase_wait_for_the_boards_own_relays(self):
        feature = "/dev/hidraw2 00 %s 00 00 00 00 00 00"
        cases = [  # arguments, the feature reports the board gets
            (["all", "on"], [feature % "FE 00"]),
            (["chase", "--cycles", "1", "--step", "1ms"],
             [feature % "FF 01", feature % "FF 02", feature % "FD 02", feature % "FD 01"]),
        ]
        for args, reports in cases:
            with self.subTest(args=args):
                since = self.daemon.mark()
                self.assertEqual(self.relayctl(*args), (0, ""))
                self.assertEqual(self.daemon.wait_features(len(reports), since), reports)

    def test_a_relay_the_board_lacks_is_refused_and_nothing_is_sent(self):
        for args in (["set", "1", "on", "3", "on"], ["pulse", "5", "10ms"]):
            with self.subTest(args=args):
                since = self.daemon.mark()
                code, err = self.relayctl(*args)
                self.assertEqual(code, 2, err)
                self.assertIn("has 2 relays; nothing was sent", err)
                time.sleep(0.2)
                self.assertEqual(self.daemon.features(since), [])


class RemoteFailures(RemoteTest, unittest.TestCase):
    """Exit codes: 1 for a failure the bridge reports, 5 for a command sent
    and not confirmed (no echo in time), 3 for a board that is not there
    (nothing sent), 2 for a bad command line."""

    def test_a_failed_write_exits_1_with_the_bridges_reason(self):
        self.daemon.control("fail-writes on")
        since = self.watcher.mark()
        code, _, err = self.on_board("--timeout", "2", "set", "3", "on", "4", "on")
        self.assertEqual(code, 1)
        # Each command's failure, reported as the bridge gave it; the others
        # are still sent, as with a local board.
        self.assertEqual(err.count("write failed"), 2, err)
        self.assertIn("relay 3 on: relay 3: the write failed", err)
        self.assertIn("relay 4 on: relay 4: the write failed", err)
        self.assertEqual(self.watcher.on(BASE + "/relay/3", since), [])
        self.daemon.control("fail-writes off")
        code, _, err = self.on_board("all", "off")
        self.assertEqual((code, err), (0, ""))

    def test_a_command_without_echo_in_time_exits_5_and_may_still_be_carried_out(self):
        # A bridge that answers late: stopped, not gone (its status stays
        # online as no will is sent), and let go on once relayctl has ended.
        since = self.daemon.mark()
        self.daemon.process.send_signal(signal.SIGSTOP)
        try:
            code, out, err = self.on_board("--timeout", "0.5", "--json", "set", "1", "on", "2", "on")
        finally:
            self.daemon.process.send_signal(signal.SIGCONT)
        self.assertEqual(code, 5, err)
        self.assertIn("relay 1 on: no echo from the bridge in time; it was sent and may still be carried out", err)
        # Without an echo the bridge may be gone: the next command is not
        # waited for as long again, nor sent.
        self.assertNotIn("relay 2", err)
        self.assertEqual(json.loads(out), {
            "exit_code": 5, "bridge": "lab", "board": ID, "sent": 1, "failed": 0, "unconfirmed": 1,
            "errors": ["relay 1 on: no echo from the bridge in time; it was sent and may still be carried out"]})
        # And it was: the bridge carries it out once it runs again.
        self.assertEqual(self.daemon.wait_frames(1, since), [frame(1, True)])

    def test_a_board_or_bridge_not_there_exits_3_and_sends_nothing(self):
        self.client().publish("relaydesk/gone/status", "offline", retain=True)
        self.client().publish("relaydesk/gone/boards", json.dumps([{"id": "b1", "present": True}]), retain=True)
        self.client().publish("relaydesk/gone/b1/availability", "online", retain=True)
        self.daemon.control("plug /dev/hidraw2 1-2")
        self.assertEqual(self.watcher.wait("relaydesk/lab/p-1-2/availability", "online"), "online")
        self.daemon.control("unplug /dev/hidraw2")
        self.assertEqual(self.watcher.wait("relaydesk/lab/p-1-2/availability", "offline"), "offline")
        cases = [  # --board, what the message says
            ("lab/nope", "no board 'nope' on bridge 'lab' (its boards: %s, p-1-2)" % ID),
            ("lab/p-1-2", "board lab/p-1-2 is not plugged in"),
            ("elsewhere/b1", "bridge 'elsewhere' is not known on this broker"),
            ("gone/b1", "bridge 'gone' is offline"),
        ]
        for board, message in cases:
            with self.subTest(board=board):
                since = self.watcher.mark()
                code, _, err = self.relayctl("--board", board, "set", "1", "on")
                self.assertEqual(code, 3, err)
                self.assertIn(message, err)
                self.assertIn("nothing was sent", err)
                time.sleep(0.1)
                self.assertEqual([m for m in self.watcher.messages[since:] if m[0].endswith("/set")], [])

    def test_a_board_offline_exits_3(self):
        # A board whose availability reads offline while listed as present.
        self.client().publish(BASE + "/availability", "offline", retain=True)
        since = self.daemon.mark()
        code, _, err = self.on_board("set", "1", "on")
        self.assertEqual(code, 3)
        self.assertIn("board lab/%s is unavailable (offline)" % ID, err)
        self.assertEqual(self.daemon.written(since), [])

    def test_the_broker_not_there_exits_1(self):
        code, _, err = self.relayctl("--timeout", "1", "--board", "lab/" + ID, "set", "1", "on",
                                     url="mqtt://%s:%d" % (LOOPBACK, free_port()))
        self.assertEqual(code, 1)
        self.assertIn("cannot connect", err)

    def test_bad_command_lines_exit_2(self):
        cases = [  # arguments (after --broker URL), part of the message
            (["set", "1", "on"], "needs --board BRIDGE/BOARD"),
            (["--board", ID, "set", "1", "on"], "needs its bridge"),
            (["--board", "lab/" + ID, "--bridge", "lab", "set", "1", "on"], "--bridge is not needed"),
            (["--board", "lab/a+b", "set", "1", "on"], "is no board id"),
            (["--board", "l#b/x", "set", "1", "on"], "is no bridge id"),
            (["--board", "lab/x", "watch"], "takes no --broker"),
            (["--board", "lab/x", "--serial", "A1", "set", "1", "on"], "chooses a board of this machine"),
            (["--board", "lab/x", "list"], "list shows every bridge and board"),
            (["--board", "lab/x", "set", "17", "on"], "is not a relay number"),
            # One way to write a relay number, the one the bridge takes in a topic.
            (["--board", "lab/x", "set", "01", "on"], "'01' is not a relay number"),
            (["--board", "lab/x", "--timeout", "0", "set", "1", "on"], "out of range"),
            (["--board", "lab/x", "--timeout", "soon", "set", "1", "on"], "is not a duration"),
            (["--topic-root", "a/+/b", "list"], "is no topic root"),
            (["--password", "hunter2", "list"], "--password is not taken"),
            (["--password-file", "/nonexistent", "list"], "needs a user name"),
            (["--cert-file", "c.pem", "list"], "go together"),
            (["--ca-file", "ca.pem", "list"], "is for a TLS broker"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                code, out, err = self.relayctl(*args)
                self.assertEqual(code, 2, err)
                self.assertIn(message, err)
                self.assertNotIn("hunter2", err)
        for args, message in [(["--broker", "http://x", "list"], "is no broker URL"),
                              (["--bridge", "lab", "list"], "is an option of --broker only")]:
            with self.subTest(args=args):
                done = subprocess.run([RELAYCTL] + args, capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(done.returncode, 2)
                self.assertIn(message, done.stderr)


class RemoteList(RemoteTest, unittest.TestCase):
    """The fleet: every bridge and board from their retained topics."""

    def test_two_bridges_one_offline(self):
        far = self.bridge(boards=[("/dev/hidraw7", "3-1", "SN\x1b[31m7")], bridge_id="far")
        self.assertEqual(self.watcher.wait("relaydesk/far/status", "online"), "online")
        self.assertEqual(far.stop(), 0)
        self.assertEqual(self.watcher.wait("relaydesk/far/status", "offline"), "offline")

        code, out, err = self.relayctl("list")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out.splitlines(), [
            "far\toffline\ts-SN__31m7\toffline\tpresent\t5131:2007\tSN\\x1b[31m7\t3-1",
            "lab\tonline\t%s\tonline\tpresent\t5131:2007\t\t1-1.4" % ID,
        ])

        code, out, err = self.relayctl("list", "--json")
        self.assertEqual((code, err), (0, ""))
        fleet = json.loads(out)
        self.assertEqual([(b["bridge"], b["status"], b["online"]) for b in fleet],
                         [("far", "offline", False), ("lab", "online", True)])
        self.assertEqual(fleet[0]["boards"], [{"id": "s-SN__31m7", "online": False, "availability": "offline",
                                               "present": True, "vid": "5131", "pid": "2007",
                                               "serial": "SN\x1b[31m7", "port": "3-1", "path": "/dev/hidraw7",
                                               "relays": 16}])
        self.assertEqual([(b["id"], b["online"], b["availability"]) for b in fleet[1]["boards"]],
                         [(ID, True, "online")])

    def test_an_empty_broker_and_another_root(self):
        code, out, err = self.relayctl("--topic-root", "elsewhere/lab", "list")
        self.assertEqual((code, out, err), (0, "", ""))
        code, out, err = self.relayctl("--topic-root", "elsewhere/lab", "list", "--json")
        self.assertEqual((code, json.loads(out)), (0, []))

    def test_a_bridge_without_boards_and_a_broken_board_list(self):
        self.client().publish("relaydesk/empty/status", "online", retain=True)
        self.client().publish("relaydesk/empty/boards", "[]", retain=True)
        self.client().publish("relaydesk/junk/status", "online", retain=True)
        self.client().publish("relaydesk/junk/boards", "[{\"id\": \"x\",", retain=True)
        code, out, err = self.relayctl("list")
        self.assertEqual((code, err), (1, "relayctl: %s: bridge 'junk' has no readable board list\n" % self.broker.url))
        self.assertEqual(out.splitlines(), ["empty\tonline\t\t\t\t\t\t", "junk\tonline\t\t\t\t\t\t",
                                            "lab\tonline\t%s\tonline\tpresent\t5131:2007\t\t1-1.4" % ID])

    def test_a_hostile_board_list(self):
        """Relay counts that are no whole number from 1 to 16 read as unknown,
        the boards still listed; a list that cannot be read is said, the
        bridge still listed, and list exits 1."""
        publisher = self.client(topics=())
        counts = ["1e308", "1e19", "-1e300", "-5", "2.7", "0", "17", '"8"', "true", "null", "1", "8", "16"]
        boards = "[%s]" % ", ".join('{"id": "h%d", "present": true, "relays": %s}' % (i, count)
                                    for i, count in enumerate(counts))
        publisher.publish("relaydesk/hostile/status", "online", retain=True)
        publisher.publish("relaydesk/hostile/boards", boards, retain=True)
        lab = "lab\tonline\t%s\tonline\tpresent\t5131:2007\t\t1-1.4" % ID
        code, out, err = self.relayctl("list", "--json")
        self.assertEqual((code, err), (0, ""))
        hostile = [b for b in json.loads(out) if b["bridge"] == "hostile"][0]
        self.assertEqual([(b["id"], b["relays"]) for b in hostile["boards"]],
                         [("h%d" % i, None) for i in range(10)] + [("h10", 1), ("h11", 8), ("h12", 16)])
        code, out, err = self.relayctl("list")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out.splitlines(),
                         ["hostile\tonline\th%d\toffline\tpresent\t:\t\t" % i for i in range(13)] + [lab])

        said = "relayctl: %s: bridge 'hostile' has no readable board list\n" % self.broker.url
        for what, payload in [("no JSON", '[{"id": "h0",'), ("nested 100000 deep", "[" * 100000 + "]" * 100000),
                              ("an object", '{"id": "h0", "present": true}'),
                              ("an item no object", '[{"id": "h0", "present": true}, 7]')]:
            with self.subTest(what=what):
                publisher.publish("relaydesk/hostile/boards", payload, retain=True)
                code, out, err = self.relayctl("list")
                self.assertEqual((code, err), (1, said))
                self.assertEqual(out.splitlines(), ["hostile\tonline\t\t\t\t\t\t", lab])
                code, out, err = self.relayctl("list", "--json")
                self.assertEqual((code, err), (1, said))
                self.assertEqual([(b["bridge"], b["boards"]) for b in json.loads(out)][0], ("hostile", []))

    def test_live_messages_do_not_keep_list_waiting(self):
        """A client publishing every 100 ms (not retained) on a topic list
        reads: list ends once the retained messages are over, not on its
        timeout."""
        publisher = self.client(topics=())
        stop = threading.Event()

        def publish():
            while not stop.wait(0.1):
                publisher.publish("relaydesk/lab/gone/availability", "online", qos=0)

        thread = threading.Thread(target=publish)
        thread.start()
        try:
            # --timeout 60: a list that ended only on its timeout would run
            # into the guard of 30 s below. The guard is no measure of speed:
            # a list that ends on the quiet after the retained messages takes
            # well under a second even on a loaded machine, one that waits for
            # its timeout takes 60 s; 30 s tells the two apart with room on
            # either side.
            try:
                code, out, err = self.relayctl("--timeout", "60", "list", timeout=30)
            except subprocess.TimeoutExpired:
                self.fail("list waited for its timeout while live messages kept coming")
        finally:
            stop.set()
            thread.join()
        self.assertEqual((code, err), (0, ""))
        # The whole listing; the live availability of a board no bridge lists
        # is no line of it.
        self.assertEqual(out.splitlines(), ["lab\tonline\t%s\tonline\tpresent\t5131:2007\t\t1-1.4" % ID])


class RefusingProxy(LoopbackServer):
    """A broker that speaks MQTT 3.1.1 only, made of the real one: a proxy on
    loopback that answers an MQTT 5 CONNECT with "unacceptable protocol
    version" and passes every other connection through."""

    def __init__(self, port):
        self.target = port
        self.levels = []
        super().__init__()

    def serve(self, client):
        client.settimeout(WAIT)
        try:
            head, raw, body = read_packet(client)
            level = body[6]  # after the protocol name "MQTT"
            self.levels.append(level)
            if level == 5:
                client.sendall(b"\x20\x02\x00\x01")
                client.close()
                return
            upstream = socket.create_connection((LOOPBACK, self.target), timeout=WAIT)
            upstream.sendall(head + raw + body)
            self.pipe(client, upstream)
        except OSError:
            client.close()


class RemoteProtocol(RemoteTest, unittest.TestCase):
    """A broker that takes MQTT 3.1.1 only: relayctl asks again in 3.1.1."""

    def test_falls_back_to_mqtt_3_1_1(self):
        proxy = RefusingProxy(self.broker.port)
        self.addCleanup(proxy.close)
        code, out, err = self.relayctl("list", url=proxy.url)
        self.assertEqual((code, err), (0, ""))
        self.assertIn("lab\tonline\t%s\tonline" % ID, out)
        since = self.daemon.mark()
        code, _, err = self.on_board("set", "6", "on", url=proxy.url)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(self.daemon.wait_frames(1, since), [frame(6, True)])
        self.assertEqual(proxy.levels, [5, 4, 5, 4])


@unittest.skipUnless(os.path.exists(nats_harness.NATS), "nats-server is not installed")
class RemoteNats(unittest.TestCase):
    """A broker that speaks MQTT 3.1.1 only, for real: nats-server's MQTT
    listener (on JetStream). A paho-mqtt client in MQTT 3.1.1 stands for the
    bridge: it keeps the retained topics and echoes each command."""

    def setUp(self):
        folder = tempfile.mkdtemp(prefix="relaydesk-nats-")
        self.addCleanup(shutil.rmtree, folder, True)
        cluster = nats_harness.Cluster(folder, count=1)
        self.addCleanup(cluster.stop)
        cluster.start()
        self.port = cluster.nodes[0].port
        self.commands = []
        bridge = mqtt.Client(client_id="stand-in-bridge", clean_session=True, protocol=mqtt.MQTTv311)
        connected = threading.Event()
        bridge.on_connect = lambda *a: connected.set()
        bridge.on_message = self._command
        bridge.connect(LOOPBACK, self.port, keepalive=30)
        bridge.loop_start()
        self.addCleanup(bridge.disconnect)
        self.addCleanup(bridge.loop_stop)
        self.assertTrue(connected.wait(WAIT))
        self.bridge = bridge
        listed = [{"id": "b1", "present": True, "vid": "5131", "pid": "2007", "serial": "", "port": "1-1",
                   "path": "/dev/hidraw1", "relays": 16}]
        for topic, payload in [("relaydesk/lab/status", "online"), ("relaydesk/lab/boards", json.dumps(listed)),
                               ("relaydesk/lab/b1/availability", "online")]:
            bridge.publish(topic, payload, qos=1, retain=True).wait_for_publish(WAIT)
        subscribed = threading.Event()
        bridge.on_subscribe = lambda *a: subscribed.set()
        bridge.subscribe("relaydesk/lab/b1/relay/+/set", qos=1)
        self.assertTrue(subscribed.wait(WAIT))

    def _command(self, client, userdata, message):
        self.commands.append((message.topic, message.payload.decode(), bool(message.retain)))
        state = message.topic[:-len("/set")]
        client.publish(state, message.payload, qos=1, retain=True)

    def test_list_and_set_through_nats(self):
        url = "mqtt://%s:%d" % (LOOPBACK, self.port)
        done = subprocess.run([RELAYCTL, "--broker", url, "list"], capture_output=True, text=True, timeout=20)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(done.stdout, "lab\tonline\tb1\tonline\tpresent\t5131:2007\t\t1-1\n")
        done = subprocess.run([RELAYCTL, "--broker", url, "--board", "lab/b1", "set", "3", "on", "3", "off"],
                              capture_output=True, text=True, timeout=20)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(self.commands, [("relaydesk/lab/b1/relay/3/set", "ON", False),
                                         ("relaydesk/lab/b1/relay/3/set", "OFF", False)])


class RemoteSecurity(RemoteTest, unittest.TestCase):
    """TLS with a CA and a client certificate, a user name and a password from a file."""

    make_broker = test_bridge.Security.make_broker
    tls_args = test_bridge.Security.tls_args

    def setUp(self):
        BrokerTest.setUp(self)
        url = "mqtts://%s:%d" % (LOOPBACK, self.broker.port)
        self.url = url
        self.daemon = self.bridge(boards=[BOARD], broker_urls=[url], args=self.tls_args(self.folder + "/password"))
        self.assertTrue(self.daemon.wait_log("connected to"), self.daemon.log())

    def test_tls_and_password(self):
        wait_until(lambda: self.relayctl("list", *self.tls_args(self.folder + "/password"), url=self.url)[1])
        code, out, err = self.relayctl("list", *self.tls_args(self.folder + "/password"), url=self.url)
        self.assertEqual((code, err), (0, ""))
        self.assertIn("lab\tonline\t%s\tonline" % ID, out)
        since = self.daemon.mark()
        code, out, err = self.on_board("set", "4", "on", *self.tls_args(self.folder + "/password"), url=self.url)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(self.daemon.wait_frames(1, since), [frame(4, True)])
        self.assertNotIn(self.password, out + err)

    def test_without_a_ca_file_the_systems_certificates_are_trusted(self):
        # OpenSSL takes the system's certificates from SSL_CERT_FILE when it
        # is set: here the test's CA stands for them.
        args = self.tls_args(self.folder + "/password")[2:]
        command = [RELAYCTL, "--broker", self.url, "list"] + args
        env = dict(os.environ, SSL_CERT_FILE=self.folder + "/ca.crt")
        done = subprocess.run(command, capture_output=True, text=True, timeout=20, env=env)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertIn("lab\tonline\t%s\tonline" % ID, done.stdout)

    def test_a_wrong_password_or_an_untrusted_broker_exits_1(self):
        cases = [  # arguments, part of the message
            (self.tls_args(self.folder + "/wrong"), "refused"),
            (self.tls_args(self.folder + "/password")[2:], "cannot connect"),  # the system's CAs
        ]
        for args, message in cases:
            with self.subTest(message=message):
                code, out, err = self.relayctl("--timeout", "2", "list", *args, url=self.url)
                self.assertEqual(code, 1, err)
                self.assertIn(message, err)
                self.assertNotIn("not-it", out + err)
                self.assertNotIn(self.password, out + err)
        code, _, err = self.relayctl("list", "--username", "relay", "--password-file", self.folder + "/none",
                                     url=self.url)
        self.assertEqual(code, 2)
        self.assertIn("--password-file: cannot read", err)


if __name__ == "__main__":
    unittest.main()
