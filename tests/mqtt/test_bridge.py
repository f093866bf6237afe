"""relaydesk-mqtt against a real mosquitto on loopback, with fake boards
(the HID and monitor doubles) and clients that are not ours."""

import json
import os
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from mqtt_harness import (BOARD, BOARD_BASE as BASE, BOARD_ID as ID, BrokerTest, Broker, Client,
                          DAEMON, HoldingProxy, LOOPBACK, OneBoardTest, WAIT, frame, wait_until)

# The Tasmota topic of the board BOARD on the bridge "lab": one topic names
# one device on the whole broker, so the bridge id is in it.
TID = "lab-" + ID


class Commands(OneBoardTest, unittest.TestCase):
    """A command's exact frame reaches the board, and its state comes back."""

    def command(self, topic, payload, retain=False):
        since_frames = self.daemon.mark()
        since = self.watcher.mark()
        self.watcher.publish(BASE + topic, payload, retain=retain)
        return since_frames, since

    def test_set_writes_the_frame_and_echoes_the_state(self):
        cases = [  # payload, relay, frame's state, echoed state
            ("ON", 3, True, "ON"),
            ("off", 3, False, "OFF"),
            ("On", 16, True, "ON"),
            (" OFF\n", 16, False, "OFF"),
            ("toggle", 16, True, "ON"),
            ("TOGGLE", 16, False, "OFF"),
        ]
        for payload, relay, on, echoed in cases:
            with self.subTest(payload=payload, relay=relay):
                frames, since = self.command("/relay/%d/set" % relay, payload)
                self.assertEqual(self.daemon.wait_frames(1, frames), [frame(relay, on)])
                self.assertEqual(self.watcher.wait(BASE + "/relay/%d" % relay, since=since), echoed)

    def test_the_same_state_again_is_written_and_echoed_again(self):
        for _ in range(2):
            frames, since = self.command("/relay/5/set", "ON")
            self.assertEqual(self.daemon.wait_frames(1, frames), [frame(5, True)])
            self.assertEqual(self.watcher.wait(BASE + "/relay/5", since=since), "ON")

    def test_states_are_retained_for_a_client_that_comes_later(self):
        frames, since = self.command("/relay/2/set", "ON")
        self.watcher.wait(BASE + "/relay/2", since=since)
        later = self.client(topics=[BASE + "/relay/+"])
        self.assertEqual(later.wait(BASE + "/relay/2"), "ON")
        self.assertEqual(later.on(BASE + "/relay/2"), [("ON", True)])

    def test_all_set_switches_relays_1_to_16_in_order(self):
        for payload, on in (("ON", True), ("off", False)):
            with self.subTest(payload=payload):
                frames, since = self.command("/all/set", payload)
                self.assertEqual(self.daemon.wait_frames(16, frames), [frame(r, on) for r in range(1, 17)])
                for relay in range(1, 17):
                    self.assertEqual(self.watcher.wait(BASE + "/relay/%d" % relay, since=since),
                                     "ON" if on else "OFF")

    def test_nothing_is_switched_or_published_at_start(self):
        time.sleep(0.3)
        self.assertEqual(self.daemon.written(), [])
        states = [m for m in self.watcher.messages if "/relay/" in m[0]]
        self.assertEqual(states, [])

    def test_bad_commands_give_a_result_error_and_no_frame(self):
        cases = [  # topic after the bridge, payload, a piece of the error
            (ID + "/relay/0/set", "ON", "relays are 1 to 16"),
            (ID + "/relay/17/set", "ON", "relays are 1 to 16"),
            (ID + "/relay/01/set", "ON", "relays are 1 to 16"),
            (ID + "/relay/x/set", "ON", "relays are 1 to 16"),
            (ID + "/relay/-1/set", "ON", "relays are 1 to 16"),
            (ID + "/relay/1/set", "MAYBE", "ON, OFF or TOGGLE"),
            (ID + "/relay/1/set", "", "ON, OFF or TOGGLE"),
            (ID + "/relay/1/set", "ONN", "ON, OFF or TOGGLE"),
            (ID + "/relay/1/set", "\xff\x00ON", "ON, OFF or TOGGLE"),
            (ID + "/relay/1/set", "TOGGLE", "not known yet"),
            (ID + "/all/set", "TOGGLE", "ON or OFF"),
            (ID + "/relay/1/pulse", "0", "1 to 86400000"),
            (ID + "/relay/1/pulse", "86400001", "1 to 86400000"),
            (ID + "/relay/1/pulse", "-5", "1 to 86400000"),
            (ID + "/relay/1/pulse", "1.5", "1 to 86400000"),
            (ID + "/relay/1/pulse", "ON", "1 to 86400000"),
            (ID + "/relay/1/pulse", "99999999999999999999", "1 to 86400000"),
            ("nosuch/relay/1/set", "ON", "no board 'nosuch'"),
            ("p-1-1_5/all/set", "ON", "no board"),
        ]
        for topic, payload, error in cases:
            with self.subTest(topic=topic, payload=payload):
                board = topic.split("/")[0]
                since = self.watcher.mark()
                frames = self.daemon.mark()
                self.watcher.publish("relaydesk/lab/" + topic, payload)
                result = self.result(self.watcher, board, since)
                self.assertEqual(result["topic"], "relaydesk/lab/" + topic)
                self.assertFalse(result["ok"])
                self.assertIn(error, result["error"])
                self.assertEqual(self.daemon.written(frames), [])
        # Still serving.
        frames, since = self.command("/relay/1/set", "ON")
        self.assertEqual(self.daemon.wait_frames(1, frames), [frame(1, True)])

    def test_a_result_echoes_the_payload_as_json_whatever_its_bytes(self):
        since = self.watcher.mark()
        self.watcher.client.publish(BASE + "/relay/1/set", b'"\\\x01\xfe', qos=1).wait_for_publish(WAIT)
        result = self.result(self.watcher, ID, since)
        self.assertEqual(result["payload"], '"\\\x01\ufffd')

    def test_retained_commands_are_ignored(self):
        for topic, payload in (("/relay/4/set", "ON"), ("/relay/4/pulse", "100"), ("/all/set", "ON")):
            with self.subTest(topic=topic):
                frames, since = self.command(topic, payload, retain=True)
                result = self.result(self.watcher, ID, since)
                self.assertIn("retained", result["error"])
                self.assertEqual(result["topic"], BASE + topic)
                time.sleep(0.1)
                self.assertEqual(self.daemon.written(frames), [])
                self.watcher.publish(BASE + topic, "", retain=True)  # cleared

    def test_a_retained_command_left_on_the_broker_is_ignored_at_start(self):
        self.watcher.publish("relaydesk/other/" + ID + "/relay/1/set", "ON", retain=True)
        since = self.watcher.mark()
        other = self.bridge(boards=[BOARD], bridge_id="other")
        self.online(self.watcher, "other")
        payload = self.watcher.wait("relaydesk/other/" + ID + "/result", since=since)
        self.assertIn("retained", json.loads(payload)["error"])
        time.sleep(0.2)
        self.assertEqual(other.written(), [])

    def test_a_failed_write_is_a_result_error_and_the_state_stays(self):
        frames, since = self.command("/relay/6/set", "ON")
        self.watcher.wait(BASE + "/relay/6", since=since)
        self.daemon.control("fail-writes on")
        frames, since = self.command("/relay/6/set", "OFF")
        result = self.result(self.watcher, ID, since)
        self.assertIn("write failed", result["error"])
        self.assertEqual([p for p, r in self.watcher.on(BASE + "/relay/6", since)], [])
        later = self.client(topics=[BASE + "/relay/6"])
        self.assertEqual(later.wait(BASE + "/relay/6"), "ON")
        self.daemon.control("fail-writes off")

    def test_pulse_switches_on_then_off_after_its_time(self):
        # When the off comes is the bridge's clock's (BridgeTest runs it on
        # one of its own); here the off comes by itself, and is echoed.
        frames, since = self.command("/relay/7/pulse", "300")
        self.assertEqual(self.daemon.wait_frames(1, frames), [frame(7, True)])
        self.assertEqual(self.watcher.wait(BASE + "/relay/7", "ON", since), "ON")
        self.assertEqual(self.daemon.wait_frames(2, frames), [frame(7, True), frame(7, False)])
        self.assertEqual(self.watcher.wait(BASE + "/relay/7", "OFF", since), "OFF")

    def test_a_later_command_cancels_the_pending_off(self):
        cases = [  # the later command, the frames it writes
            ("/relay/8/set", "ON", [frame(8, True)]),
            ("/relay/8/set", "OFF", [frame(8, False)]),
            ("/relay/8/pulse", "5000", [frame(8, True)]),
            ("/all/set", "ON", [frame(r, True) for r in range(1, 17)]),
        ]
        # The pulse is long enough for the later command to come before it
        # ends on a busy machine too (BridgeTest checks the same on the
        # bridge's clock, to the millisecond).
        for topic, payload, frames_written in cases:
            with self.subTest(topic=topic, payload=payload):
                frames, since = self.command("/relay/8/pulse", "2000")
                self.daemon.wait_frames(1, frames)
                self.watcher.publish(BASE + topic, payload)
                expected = [frame(8, True)] + frames_written
                self.assertEqual(self.daemon.wait_frames(len(expected), frames), expected)
                # The pulse's off would have come by now.
                time.sleep(2.5)
                self.assertEqual(self.daemon.written(frames), expected)
        self.command("/all/set", "OFF")

    def test_pulses_of_two_relays_end_each_at_its_own_time(self):
        frames, since = self.command("/relay/9/pulse", "500")
        self.watcher.publish(BASE + "/relay/10/pulse", "150")
        self.assertEqual(self.daemon.wait_frames(4, frames),
                         [frame(9, True), frame(10, True), frame(10, False), frame(9, False)])

    def test_the_board_list(self):
        boards = json.loads(self.watcher.wait("relaydesk/lab/boards"))
        self.assertEqual(boards, [{"id": ID, "path": "/dev/hidraw1", "port": "1-1.4", "serial": "",
                                   "vid": "5131", "pid": "2007", "relays": 16, "present": True,
                                   "sent_time": True}])


class BoardIds(BrokerTest, unittest.TestCase):
    """What a board is called in its topics."""

    def ids(self, boards, args=()):
        config = os.path.join(self.folder, "mqtt.conf")
        with open(config, "w") as f:
            f.write("[board heater]\nport = 3-2\n\n[board lamp]\nserial = L1\n\n[Board by-path]\npath = /dev/hidraw9\n")
        watcher = self.client()
        self.bridge(boards=boards, args=["--config", config] + list(args))
        self.online(watcher)
        listed = json.loads(watcher.wait("relaydesk/lab/boards"))
        return {b["path"]: b["id"] for b in listed}

    def test_ids(self):
        cases = [  # boards (path, port, serial), the ids by path
            ([("/dev/hidraw1", "1-1", "A1")], {"/dev/hidraw1": "s-A1"}),
            ([("/dev/hidraw1", "1-1", "S"), ("/dev/hidraw2", "1-2", "S")],
             {"/dev/hidraw1": "p-1-1", "/dev/hidraw2": "p-1-2"}),
            ([("/dev/hidraw1", "1-1.4.2")], {"/dev/hidraw1": "p-1-1_4_2"}),
            ([("/dev/hidraw1", "1-1", "a/b+#c d")], {"/dev/hidraw1": "s-a_b__c_d"}),
            ([("/dev/hidraw3", "")], {"/dev/hidraw3": "n-hidraw3"}),
            ([("/dev/hidraw1", "3-2", "X"), ("/dev/hidraw2", "1-1", "L1"), ("/dev/hidraw9", "1-9")],
             {"/dev/hidraw1": "heater", "/dev/hidraw2": "lamp", "/dev/hidraw9": "by-path"}),
        ]
        for boards, expected in cases:
            with self.subTest(boards=boards):
                self.assertEqual(self.ids(boards), expected)
                for bridge in self._bridges:
                    bridge.stop()
                self._bridges.clear()
                # The next case starts from an empty broker.
                self.broker.stop()
                self.broker = Broker(tempfile.mkdtemp(dir=self.folder))
                self.broker.start()



def available(client, config):
    """Whether Home Assistant shows the device of a discovery message as
    available: with availability_mode "all", every availability topic's last
    payload is its payload_available."""
    states = [client.last(a["topic"]) == a["payload_available"] for a in config["availability"]]
    return all(states) if config["availability_mode"] == "all" else any(states)


class Boards(BrokerTest, unittest.TestCase):
    """Boards that come and go, and what the bridge says of them."""

    def setUp(self):
        super().setUp()
        self.watcher = self.client()
        self.daemon = self.bridge(boards=[BOARD])
        self.online(self.watcher)

    def test_a_board_unplugged_and_plugged_in_again(self):
        since = self.watcher.mark()
        self.daemon.control("plug /dev/hidraw2 1-2")
        self.assertEqual(self.watcher.wait("relaydesk/lab/p-1-2/availability", "online", since), "online")
        # Plugged in while the bridge runs: its relays are released.
        for relay in range(1, 17):
            self.assertEqual(self.watcher.wait("relaydesk/lab/p-1-2/relay/%d" % relay, since=since), "OFF")
        frames = self.daemon.mark()
        self.watcher.publish("relaydesk/lab/p-1-2/relay/2/set", "ON")
        self.assertEqual(self.daemon.wait_frames(1, frames), [frame(2, True)])

        since = self.watcher.mark()
        self.daemon.control("unplug /dev/hidraw2")
        self.assertEqual(self.watcher.wait("relaydesk/lab/p-1-2/availability", "offline", since), "offline")
        # Its connection ended cleanly: the broker sent no will after the
        # offline.
        time.sleep(0.3)
        self.assertEqual(self.watcher.on("relaydesk/lab/p-1-2/availability", since), [("offline", False)])
        listed = json.loads(self.watcher.wait("relaydesk/lab/boards", since=since))
        self.assertEqual([(b["id"], b["present"]) for b in listed], [(ID, True), ("p-1-2", False)])
        frames = self.daemon.mark()
        since = self.watcher.mark()
        self.watcher.publish("relaydesk/lab/p-1-2/relay/2/set", "OFF")
        self.assertIn("is not there", self.result(self.watcher, "p-1-2", since)["error"])
        self.assertEqual(self.daemon.written(frames), [])

        # Back on the same port under another node: the same board.
        since = self.watcher.mark()
        self.daemon.control("plug /dev/hidraw5 1-2")
        self.assertEqual(self.watcher.wait("relaydesk/lab/p-1-2/availability", "online", since), "online")
        self.assertEqual(self.watcher.wait("relaydesk/lab/p-1-2/relay/2", since=since), "OFF")
        listed = json.loads(self.watcher.wait("relaydesk/lab/boards", since=since))
        self.assertEqual([(b["id"], b["path"], b["present"]) for b in listed],
                         [(ID, "/dev/hidraw1", True), ("p-1-2", "/dev/hidraw5", True)])
        frames = self.daemon.mark()
        self.watcher.publish("relaydesk/lab/p-1-2/relay/2/set", "ON")
        self.assertEqual(self.daemon.wait_frames(1, frames), [frame(2, True)])
        self.assertEqual(self.daemon.written(frames), [frame(2, True)])

    def test_a_pulse_pending_when_the_board_goes_is_dropped(self):
        frames = self.daemon.mark()
        self.daemon.control("plug /dev/hidraw2 1-2")
        self.watcher.wait("relaydesk/lab/p-1-2/availability", "online")
        self.watcher.publish("relaydesk/lab/p-1-2/relay/1/pulse", "300")
        self.daemon.wait_frames(1, frames)
        self.daemon.control("unplug /dev/hidraw2")
        time.sleep(0.6)
        self.assertEqual(self.daemon.written(frames), [frame(1, True)])

    def test_a_broker_that_falls_behind_gets_the_latest_of_every_topic(self):
        # The broker stands still while the board comes and goes many times:
        # far more messages wait for its acknowledgement than the bridge
        # lets be on their way at once.
        self.broker.process.send_signal(signal.SIGSTOP)
        try:
            for i in range(40):
                self.daemon.control("plug /dev/hidraw%d 1-2" % (10 + i))
                self.daemon.control("unplug /dev/hidraw%d" % (10 + i))
            self.daemon.control("plug /dev/hidraw99 1-2")
            self.assertTrue(self.daemon.wait_log("at /dev/hidraw99, port 1-2: plugged in"))
        finally:
            self.broker.process.send_signal(signal.SIGCONT)
        later = self.client(topics=["relaydesk/lab/#"])
        self.assertEqual(later.wait("relaydesk/lab/p-1-2/availability", "online"), "online")
        self.assertTrue(wait_until(lambda: later.last("relaydesk/lab/p-1-2/availability") == "online"
                                   and later.last("relaydesk/lab/p-1-2/relay/16") == "OFF"
                                   and '"/dev/hidraw99"' in (later.last("relaydesk/lab/boards") or "")))
        self.assertEqual(self.watcher.last("relaydesk/lab/p-1-2/availability"), "online")
        listed = json.loads(later.last("relaydesk/lab/boards"))
        self.assertEqual([(b["id"], b["path"], b["present"]) for b in listed],
                         [(ID, "/dev/hidraw1", True), ("p-1-2", "/dev/hidraw99", True)])
        frames = self.daemon.mark()
        self.watcher.publish("relaydesk/lab/p-1-2/relay/3/set", "ON")
        self.assertEqual(self.daemon.wait_frames(1, frames), [frame(3, True)])

    def test_sigterm_publishes_every_board_and_the_bridge_offline(self):
        self.daemon.control("plug /dev/hidraw2 1-2")
        self.watcher.wait("relaydesk/lab/p-1-2/availability", "online")
        since = self.watcher.mark()
        self.assertEqual(self.daemon.stop(), 0)
        # Every connection ended cleanly: one offline each, no will after it.
        for topic in ("relaydesk/lab/status", BASE + "/availability", "relaydesk/lab/p-1-2/availability"):
            self.assertEqual(self.watcher.wait(topic, "offline", since=since), "offline", topic)
        time.sleep(0.3)
        for topic in ("relaydesk/lab/status", BASE + "/availability", "relaydesk/lab/p-1-2/availability"):
            self.assertEqual(self.watcher.on(topic, since), [("offline", False)], topic)
        # The boards first: nobody sees the bridge offline and a board still
        # online, though they come on connections of their own.
        topics = [t for t, p, r in self.watcher.messages[since:] if t.endswith(("/status", "/availability"))]
        self.assertEqual(topics[-1], "relaydesk/lab/status", topics)
        later = self.client(topics=["relaydesk/lab/#"])
        self.assertEqual(later.wait("relaydesk/lab/status"), "offline")
        self.assertEqual(later.wait(BASE + "/availability"), "offline")
        self.assertEqual(later.wait("relaydesk/lab/p-1-2/availability"), "offline")
        self.assertTrue(any("stopped" in line for line in self.daemon.log()))

    def test_sigkill_and_a_restart_without_the_board(self):
        watcher = self.client()
        daemon = self.bridge(boards=[BOARD], bridge_id="k", args=["--keepalive", "5"])
        self.online(watcher, "k")
        config = json.loads(watcher.wait("homeassistant/device/k/relaydesk_k_%s/config" % ID))
        self.assertTrue(wait_until(lambda: available(watcher, config)))
        daemon.stop(signal.SIGKILL)
        self.assertTrue(wait_until(lambda: not available(watcher, config), timeout=5 * 1.5 + 1.5))
        # The board's will comes on a connection of its own, in no set order
        # with the bridge's.
        self.assertTrue(wait_until(lambda: watcher.last("relaydesk/k/%s/availability" % ID) == "offline"),
                        watcher.last("relaydesk/k/%s/availability" % ID))

        # An online left by a run whose board had no will of its own (an
        # earlier version's) is put right by the next run, which has not the
        # board.
        watcher.publish("relaydesk/k/%s/availability" % ID, "online", retain=True)
        since = watcher.mark()
        self.bridge(bridge_id="k", args=["--keepalive", "5"])
        self.assertEqual(watcher.wait("relaydesk/k/%s/availability" % ID, "offline", since), "offline")

    def test_sigterm_while_the_broker_is_away_still_ends_cleanly(self):
        self.broker.stop()
        self.assertTrue(self.daemon.wait_log("connection lost"))
        # It ends by itself, cleanly (Bridge.stop kills it after WAIT).
        self.assertEqual(self.daemon.stop(), 0)


class Wills(BrokerTest, unittest.TestCase):
    """A daemon that ends without its clean stop leaves the bridge and each of
    its boards offline once the broker finds it gone: each board's
    availability is the will of a connection of its own."""

    KEEPALIVE = 5

    def start(self):
        """Two bridges, one of each style, with two boards each: one there at
        start, one plugged in later. The topics that are to turn offline."""
        watcher = self.client()
        styles = [  # bridge, style's arguments, boards at start, plugged in later, availability, offline
            ("k", [], [("/dev/hidraw1", "1-1")], ("/dev/hidraw2", "1-2"),
             "relaydesk/k/%s/availability", "offline"),
            ("t", ["--style", "tasmota"], [("/dev/hidraw3", "2-1")], ("/dev/hidraw4", "2-2"),
             "tele/t-%s/LWT", "Offline"),
        ]
        daemons, topics = [], {}
        for bridge_id, args, boards, later, availability, offline in styles:
            daemon = self.bridge(boards=boards, bridge_id=bridge_id,
                                 args=["--keepalive", str(self.KEEPALIVE)] + args)
            self.online(watcher, bridge_id)
            daemon.control("plug %s %s" % later)
            topics["relaydesk/%s/status" % bridge_id] = ("online", "offline")
            for path, port in boards + [later]:
                topic = availability % ("p-" + port.replace(".", "_"))
                online = offline.replace("Off", "On").replace("off", "on")
                self.assertEqual(watcher.wait(topic, online), online, topic)
                topics[topic] = (online, offline)
            daemons.append(daemon)
        return watcher, daemons, topics

    def states(self, watcher, topics):
        return {topic: watcher.last(topic) for topic in topics}

    def test_killed(self):
        watcher, daemons, topics = self.start()
        for daemon in daemons:
            daemon.stop(signal.SIGKILL)
        offline = {topic: payloads[1] for topic, payloads in topics.items()}
        # The sockets are closed: the broker sends the wills at once, and
        # at the latest when one and a half keep-alives have gone by.
        self.assertTrue(wait_until(lambda: self.states(watcher, topics) == offline),
                        ("timed out waiting for the wills", self.states(watcher, topics)))

    def test_cut_off(self):
        # Stopped, the daemon keeps its sockets open and sends nothing, as
        # when the network between it and the broker is gone: the broker
        # gives up on each connection after one and a half keep-alives
        # without a packet, found when it next looks (mosquitto 2 looks at
        # its clients' keep-alives every few seconds, not at each instant).
        # The wait is a guard only, and a little longer than the broker's
        # 45 s for the default keep-alive of 30 s.
        # A connection's ping may come up to a quarter of the interval late,
        # so that the connections of many boards ping in one wake-up: a
        # connection stopped while its ping was pending is given up by the
        # broker from a quarter of an interval after the stop on. Shortly
        # after the stop every connection is still up.
        watcher, daemons, topics = self.start()
        for daemon in daemons:
            daemon.process.send_signal(signal.SIGSTOP)
        try:
            time.sleep(self.KEEPALIVE * 0.1)
            online = {topic: payloads[0] for topic, payloads in topics.items()}
            self.assertEqual(self.states(watcher, topics), online, "offline before the keep-alive ran out")
            offline = {topic: payloads[1] for topic, payloads in topics.items()}
            self.assertTrue(wait_until(lambda: self.states(watcher, topics) == offline, timeout=WAIT),
                            ("timed out waiting for the broker to find the connections gone",
                             self.states(watcher, topics)))
        finally:
            for daemon in daemons:
                daemon.stop(signal.SIGKILL)  # ends a stopped process too


class Refusals(BrokerTest, unittest.TestCase):
    """A broker that grants topics by client: what it refuses is told, and the
    rest is served."""

    def make_broker(self):
        acl = os.path.join(self.folder, "acl")
        with open(acl, "w") as f:
            f.write("topic deny relaydesk/lab/%s/availability\ntopic readwrite #\n" % ID)
        return Broker(self.folder, extra="acl_file %s\n" % acl)

    def test_a_boards_availability_refused(self):
        watcher = self.client()
        daemon = self.bridge(boards=[BOARD, ("/dev/hidraw2", "1-2")])
        self.online(watcher)
        self.assertEqual(watcher.wait("relaydesk/lab/p-1-2/availability", "online"), "online")
        self.assertTrue(daemon.wait_log("board %s: the broker refused a message on relaydesk/lab/%s/availability: Not authorized"
                                        " (the broker's access control does not let this client publish there)" % (ID, ID)),
                        daemon.log())
        self.assertIsNone(watcher.last(BASE + "/availability"))
        frames = daemon.mark()
        watcher.publish(BASE + "/relay/1/set", "ON")
        self.assertEqual(daemon.wait_frames(1, frames), [frame(1, True)])
        self.assertEqual(sum("refused" in line for line in daemon.log()), 1, daemon.log())


class BrokerConnection(BrokerTest, unittest.TestCase):
    """Reconnection, the persistent session, the broker list. When and where
    the attempts go is ReconnectSchedule's, in gtest on a fake clock (rounds,
    back-off, attempt timeouts, connections broken soon after they came up);
    these are the few cases that need a broker, each waiting for what it
    sees."""

    def test_broker_stopped_and_started_again(self):
        watcher = self.client()
        daemon = self.bridge(boards=[BOARD])
        self.online(watcher)
        watcher.close()
        self._clients.remove(watcher)
        self.broker.stop()
        self.assertTrue(daemon.wait_log("connection lost"))
        # The broker comes back while the bridge waits after an attempt it
        # refused (the schedule of the attempts: ReconnectSchedule in gtest).
        self.assertTrue(daemon.wait_log("cannot connect"), daemon.log())
        self.broker.start()
        publisher = self.client(topics=[BASE + "/relay/1", "relaydesk/lab/status", BASE + "/availability"])
        frames = daemon.mark()
        publisher.publish(BASE + "/relay/1/set", "ON", qos=1)
        self.assertEqual(sum("connected to" in line for line in daemon.log()), 1,
                         "the command was to be published while the bridge was away")
        self.assertEqual(daemon.wait_frames(1, frames, timeout=8), [frame(1, True)])
        self.assertTrue(any("session kept" in line for line in daemon.log()), daemon.log())
        self.assertEqual(publisher.wait(BASE + "/relay/1", "ON"), "ON")
        self.assertEqual(publisher.wait("relaydesk/lab/status", "online"), "online")
        # The board's own connection is back too (the broker sent its will
        # when it stopped).
        self.assertEqual(publisher.wait(BASE + "/availability", "online"), "online")
        # Subscribed again: commands still work.
        frames = daemon.mark()
        publisher.publish(BASE + "/relay/1/set", "OFF")
        self.assertEqual(daemon.wait_frames(1, frames), [frame(1, False)])

    def test_the_brokers_are_tried_in_order(self):
        from mqtt_harness import free_port
        dead = "mqtt://%s:%d" % (LOOPBACK, free_port())
        watcher = self.client()
        daemon = self.bridge(boards=[BOARD], broker_urls=[dead, self.broker.url])
        self.online(watcher)
        # The log is read from the daemon's stderr as it comes: waited for,
        # as it may come after the messages.
        self.assertTrue(daemon.wait_log("connected to " + self.broker.url), daemon.log())
        log = daemon.log()
        self.assertTrue(any(dead in line and "cannot connect" in line for line in log), log)

    def test_a_broker_that_takes_the_connection_and_never_answers_is_left_for_the_next(self):
        # As a cluster node does while the cluster elects the leaders of the
        # sessions: TCP accepted, CONNECT read, no CONNACK. With another
        # broker listed, the bridge gives the attempt up after 2 s (10 s
        # with this one alone) and goes on.
        silent = HoldingProxy()
        self.addCleanup(silent.close)
        watcher = self.client()
        daemon = self.bridge(boards=[BOARD], broker_urls=[silent.url, self.broker.url])
        self.assertEqual(watcher.wait("relaydesk/lab/status", "online", timeout=2 * WAIT), "online", daemon.log())
        self.assertEqual(watcher.wait(BASE + "/availability", "online"), "online")
        self.assertTrue(wait_until(lambda: any(silent.url in line and "cannot connect" in line
                                               and "no answer in 2 s" in line for line in daemon.log())),
                        daemon.log())
        self.assertGreaterEqual(silent.taken, 1)

    def test_a_boards_connection_goes_to_the_bridges_broker(self):
        # The first broker comes up after the bridge settled on the second:
        # a board plugged in then has its availability beside the bridge's
        # status, not on the first in the list.
        first = Broker(tempfile.mkdtemp(dir=self.folder))
        watcher = self.client()
        daemon = self.bridge(boards=[BOARD], broker_urls=[first.url, self.broker.url])
        self.online(watcher)
        self.assertEqual(watcher.wait(BASE + "/availability", "online"), "online")
        first.start()
        try:
            elsewhere = Client(first)
            try:
                daemon.control("plug /dev/hidraw2 1-2")
                self.assertEqual(watcher.wait("relaydesk/lab/p-1-2/availability", "online"), "online")
                time.sleep(0.3)
                self.assertEqual([t for t, p, r in elsewhere.messages], [])
            finally:
                elsewhere.close()
        finally:
            first.stop()


class Discovery(BrokerTest, unittest.TestCase):
    """Home Assistant's device discovery, field by field."""

    def check_config(self, config, command, state, availability, online, pulse=None, all_set=None):
        unique = "relaydesk_lab_" + ID
        self.assertEqual(config["device"]["identifiers"], [unique])
        self.assertIn(ID, config["device"]["name"])
        self.assertIn("5131:2007", config["device"]["model"])
        self.assertEqual(config["origin"]["name"], "relaydesk-mqtt")
        self.assertEqual(config["availability_mode"], "all")
        self.assertEqual(config["availability"], [
            {"topic": "relaydesk/lab/status", "payload_available": "online", "payload_not_available": "offline"},
            {"topic": availability, "payload_available": online, "payload_not_available": online.replace("On", "Off").replace("on", "off")},
        ])
        components = config["components"]
        # A switch per relay; a button per pulse (where the style has
        # pulses) and for every relay on and off (Home Assistant's MQTT
        # button: command_topic and payload_press).
        buttons = (16 if pulse else 0) + 2
        self.assertEqual(len(components), 16 + buttons)
        self.assertEqual(len({c["unique_id"] for c in components.values()}), 16 + buttons)
        self.assertEqual(len([c for c in components.values() if c["platform"] == "button"]), buttons)
        for relay in range(1, 17):
            if pulse:
                key = "%s_relay_%d_pulse" % (unique, relay)
                self.assertEqual(components[key], {
                    "platform": "button", "unique_id": key, "name": "Relay %d pulse" % relay,
                    "command_topic": pulse % relay, "payload_press": "1000", "qos": 1, "retain": False})
        for word in ("on", "off"):
            key = "%s_all_%s" % (unique, word)
            self.assertEqual(components[key], {
                "platform": "button", "unique_id": key, "name": "All relays %s" % word,
                "command_topic": all_set, "payload_press": word.upper(), "qos": 1, "retain": False})
        for relay in range(1, 17):
            key = "%s_relay_%d" % (unique, relay)
            c = components[key]
            self.assertEqual(c["platform"], "switch")
            self.assertEqual(c["unique_id"], key)
            self.assertEqual(c["name"], "Relay %d" % relay)
            self.assertEqual(c["command_topic"], command % relay)
            self.assertEqual(c["state_topic"], state % relay)
            self.assertEqual((c["payload_on"], c["payload_off"], c["state_on"], c["state_off"]),
                             ("ON", "OFF", "ON", "OFF"))

    def test_relaydesk_style(self):
        watcher = self.client()
        self.bridge(boards=[BOARD])
        topic = "homeassistant/device/lab/relaydesk_lab_%s/config" % ID
        payload = watcher.wait(topic)
        self.assertIsNotNone(payload)
        config = json.loads(payload)
        self.check_config(config, BASE + "/relay/%d/set", BASE + "/relay/%d", BASE + "/availability", "online",
                          pulse=BASE + "/relay/%d/pulse", all_set=BASE + "/all/set")
        self.assertTrue(wait_until(lambda: available(watcher, config)))
        later = self.client(topics=[topic])
        self.assertIsNotNone(later.wait(topic))
        self.assertEqual(later.on(topic)[0][1], True, "the discovery message is retained")

        # Home Assistant announces itself: the messages come again, after a
        # short delay.
        # (How long the delay is is BridgeTest's, on the bridge's clock.)
        since = watcher.mark()
        watcher.publish("homeassistant/status", "online")
        self.assertIsNotNone(watcher.wait(topic, since=since), "timed out waiting for the discovery again")

    def test_tasmota_style(self):
        watcher = self.client()
        self.bridge(boards=[BOARD], args=["--style", "tasmota", "--discovery-prefix", "ha"])
        config = json.loads(watcher.wait("ha/device/lab/relaydesk_lab_%s/config" % ID))
        # The topic has the bridge id in it; the unique ids are as they were.
        self.check_config(config, "cmnd/" + TID + "/POWER%d", "stat/" + TID + "/POWER%d", "tele/" + TID + "/LWT",
                          "Online", all_set="cmnd/" + TID + "/POWER0")

    def test_no_discovery(self):
        watcher = self.client()
        self.bridge(boards=[BOARD], args=["--no-discovery"])
        self.online(watcher)
        time.sleep(0.3)
        self.assertEqual([t for t, p, r in watcher.messages if t.startswith("homeassistant/")], [])


class Tasmota(BrokerTest, unittest.TestCase):
    """Tools made for Tasmota devices, unchanged."""

    def setUp(self):
        super().setUp()
        self.watcher = self.client()
        self.daemon = self.bridge(boards=[BOARD], args=["--style", "tasmota"])
        self.assertEqual(self.watcher.wait("tele/%s/LWT" % TID, "Online"), "Online")
        # Its power-on state: nothing retained, so every relay off.
        self.assertEqual(self.daemon.wait_frames(16), [frame(relay, False) for relay in range(1, 17)])

    def test_labgrid_switches_a_relay(self):
        import functools
        import paho.mqtt.client as mqtt
        from labgrid import Target
        from labgrid.driver.mqtt import TasmotaPowerDriver
        from labgrid.resource.mqtt import TasmotaPowerPort

        # labgrid connects to the standard port; the test's broker is on
        # another one.
        original = mqtt.Client.connect
        mqtt.Client.connect = functools.partialmethod(original, port=self.broker.port)
        try:
            target = Target("relay-board")
            TasmotaPowerPort(target, name=None, host=LOOPBACK, avail_topic="tele/%s/LWT" % TID,
                             power_topic="cmnd/%s/POWER3" % TID, status_topic="stat/%s/POWER3" % TID)
            driver = TasmotaPowerDriver(target, name=None)
            target.activate(driver)
            try:
                # The power-on state, retained.
                self.assertFalse(driver.get())
                frames = self.daemon.mark()
                driver.on()
                self.assertEqual(self.daemon.wait_frames(1, frames), [frame(3, True)])
                self.assertTrue(driver.get())
                driver.off()
                self.assertEqual(self.daemon.wait_frames(2, frames), [frame(3, True), frame(3, False)])
                self.assertTrue(wait_until(lambda: driver.get() is False))
            finally:
                target.deactivate(driver)
        finally:
            mqtt.Client.connect = original

    def run_tool(self, *args):
        return subprocess.run(list(args) + ["-h", LOOPBACK, "-p", str(self.broker.port)], capture_output=True,
                              text=True, timeout=WAIT + 2)

    def subscribed(self, client_id):
        """Whether the broker has answered client_id's subscription (its log
        says)."""
        with open(self.broker.log) as f:
            return "Sending SUBACK to %s\n" % client_id in f.read()

    def test_mosquitto_pub_and_sub(self):
        cases = [  # command topic, payload, frame, the answers on stat/<board>/POWER2 and RESULT
            ("POWER2", "ON", [frame(2, True)], "ON", '{"POWER2":"ON"}'),
            ("POWER2", "toggle", [frame(2, False)], "OFF", '{"POWER2":"OFF"}'),
            ("POWER2", "", [], "OFF", '{"POWER2":"OFF"}'),
        ]
        for i, (command, payload, frames_written, state, result) in enumerate(cases):
            with self.subTest(command=command, payload=payload):
                name = "relaydesk-test-sub-%d-%d" % (os.getpid(), i)
                sub = subprocess.Popen(["mosquitto_sub", "-h", LOOPBACK, "-p", str(self.broker.port), "-R", "-v",
                                        "-i", name, "-C", "2", "-W", str(int(WAIT)), "-t", "stat/%s/POWER2" % TID,
                                        "-t", "stat/%s/RESULT" % TID], stdout=subprocess.PIPE, text=True)
                self.assertTrue(wait_until(lambda: self.subscribed(name)),
                                "timed out waiting for mosquitto_sub's subscription")
                frames = self.daemon.mark()
                pub = ["mosquitto_pub", "-t", "cmnd/%s/%s" % (TID, command)]
                pub += ["-m", payload] if payload else ["-n"]
                self.assertEqual(self.run_tool(*pub).returncode, 0)
                out, _ = sub.communicate(timeout=WAIT + 2)
                self.assertEqual(sorted(out.splitlines()),
                                 sorted(["stat/%s/POWER2 %s" % (TID, state), "stat/%s/RESULT %s" % (TID, result)]))
                self.assertEqual(self.daemon.wait_frames(len(frames_written), frames), frames_written)

    def test_other_devices_commands_are_left_alone(self):
        frames = self.daemon.mark()
        since = self.watcher.mark()
        self.watcher.publish("cmnd/kitchen-plug/POWER", "ON")
        time.sleep(0.3)
        self.assertEqual([t for t, p, r in self.watcher.messages[since:] if "kitchen-plug" in t and t.startswith("stat/")],
                         [])
        self.assertEqual(self.daemon.written(frames), [])


def labgrid_driver(test, relay):
    """labgrid's own Tasmota power driver on relay of the board BOARD of the
    bridge "lab", connected to the test's broker: (target, driver), active."""
    import functools
    import paho.mqtt.client as mqtt
    from labgrid import Target
    from labgrid.driver.mqtt import TasmotaPowerDriver
    from labgrid.resource.mqtt import TasmotaPowerPort

    # labgrid connects to the standard port; the test's broker is on
    # another one.
    original = mqtt.Client.connect
    mqtt.Client.connect = functools.partialmethod(original, port=test.broker.port)
    test.addCleanup(setattr, mqtt.Client, "connect", original)
    target = Target("relay-board-%d" % relay)
    TasmotaPowerPort(target, name=None, host=LOOPBACK, avail_topic="tele/%s/LWT" % TID,
                     power_topic="cmnd/%s/POWER%d" % (TID, relay), status_topic="stat/%s/POWER%d" % (TID, relay))
    driver = TasmotaPowerDriver(target, name=None)
    target.activate(driver)
    test.addCleanup(target.deactivate, driver)
    return target, driver


class TasmotaHosts(BrokerTest, unittest.TestCase):
    """The Tasmota style right after a start, and bridges of several hosts on
    one broker: a topic names one device."""

    def config(self, name, text):
        path = os.path.join(self.folder, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_labgrid_gets_the_state_right_after_the_start(self):
        # A board that cannot tell its states is put into its power-on
        # state: the state retained before (relay 3), else off.
        self.client(topics=[]).publish("stat/%s/POWER3" % TID, "ON", retain=True)
        daemon = self.bridge(boards=[BOARD], args=["--style", "tasmota"])
        _, driver = labgrid_driver(self, 3)
        self.assertTrue(driver.get())
        _, other = labgrid_driver(self, 5)
        self.assertFalse(other.get())
        written = daemon.wait_frames(16)
        self.assertEqual(sorted(written), sorted([frame(3, True)] + [frame(r, False) for r in range(1, 17) if r != 3]))

    def test_identical_hosts_each_serve_their_own_board(self):
        watcher = self.client()
        hosts = {h: self.bridge(boards=[BOARD], bridge_id=h, args=["--style", "tasmota"]) for h in ("h1", "h2")}
        for h in hosts:
            self.assertEqual(watcher.wait("tele/%s-%s/LWT" % (h, ID), "Online"), "Online")
            self.assertEqual(watcher.wait("stat/%s-%s/POWER16" % (h, ID), "OFF"), "OFF")
            hosts[h].wait_frames(16)
        marks = {h: d.mark() for h, d in hosts.items()}
        since = watcher.mark()
        watcher.publish("cmnd/h1-%s/POWER3" % ID, "ON")
        self.assertEqual(hosts["h1"].wait_frames(1, marks["h1"]), [frame(3, True)])
        self.assertEqual(watcher.wait("stat/h1-%s/POWER3" % ID, "ON", since), "ON")
        # One host gone: its board reads Offline, the other's stays Online.
        hosts["h1"].stop(signal.SIGKILL)
        self.assertEqual(watcher.wait("tele/h1-%s/LWT" % ID, "Offline", since), "Offline")
        self.assertEqual(watcher.last("tele/h2-%s/LWT" % ID), "Online")
        self.assertEqual(hosts["h2"].written(marks["h2"]), [])
        self.assertEqual(len(watcher.on("stat/h1-%s/POWER3" % ID, since)), 1)
        self.assertEqual(watcher.on("stat/h2-%s/POWER3" % ID, since), [])

    def test_a_named_topic_another_bridge_serves_is_refused_unless_taken_over(self):
        watcher = self.client()
        named = self.config("named.conf", "[board bench]\nport = 1-1.4\n")
        first = self.bridge(boards=[BOARD], bridge_id="h1", args=["--style", "tasmota", "--config", named])
        self.assertEqual(watcher.wait("tele/bench/LWT", "Online"), "Online")
        since = watcher.mark()
        second = self.bridge(boards=[BOARD], bridge_id="h2", args=["--style", "tasmota", "--config", named])
        self.assertEqual(second.process.wait(WAIT), 2)
        second.stop()
        self.assertTrue(any("tele/bench/LWT reads Online" in line and "take_over = true" in line
                            for line in second.log()), second.log())
        self.assertEqual(second.written(), [])
        # Nothing of the second on the topic: the first still serves it.
        self.assertEqual(watcher.on("tele/bench/LWT", since), [])
        frames = first.mark()
        watcher.publish("cmnd/bench/POWER2", "ON")
        self.assertEqual(first.wait_frames(1, frames), [frame(2, True)])

        # Told to take it over, the second serves it.
        since = watcher.mark()
        third = self.bridge(boards=[BOARD], bridge_id="h3",
                            args=["--style", "tasmota", "--config", named, "--take-over"])
        self.assertIsNotNone(watcher.wait("relaydesk/h3/status", "online", since))
        # The states the first retained, restored.
        self.assertEqual(third.wait_frames(16), [frame(relay, relay == 2) for relay in range(1, 17)])


class Consumers(OneBoardTest, unittest.TestCase):
    """What a consumer keeps: results at the command's QoS, and no retained
    state the bridge cannot vouch for."""

    def test_a_result_goes_out_at_its_commands_qos(self):
        import paho.mqtt.client as mqtt
        got = []
        subscribed = threading.Event()
        client = mqtt.Client(clean_session=True)
        client.on_message = lambda c, u, m: got.append(m.qos)
        client.on_subscribe = lambda *a: subscribed.set()
        client.connect(LOOPBACK, self.broker.port)
        client.loop_start()
        self.addCleanup(client.disconnect)
        self.addCleanup(client.loop_stop)
        client.subscribe(BASE + "/result", 1)
        self.assertTrue(subscribed.wait(WAIT))
        for qos in (1, 0, 2):
            with self.subTest(qos=qos):
                count = len(got)
                self.watcher.publish(BASE + "/relay/1/set", "maybe", qos=qos)
                self.assertTrue(wait_until(lambda: len(got) > count), "no result")
                self.assertEqual(got[count], min(qos, 1))

    def test_an_mqtt5_request_gets_its_answer_on_its_response_topic(self):
        import paho.mqtt.client as mqtt
        from paho.mqtt.packettypes import PacketTypes
        from paho.mqtt.properties import Properties
        answers = []
        lock = threading.Condition()
        subscribed = threading.Event()

        def on_message(client, userdata, message):
            with lock:
                answers.append((message.topic, json.loads(message.payload), message.properties.CorrelationData,
                                message.qos))
                lock.notify_all()

        client = mqtt.Client(protocol=mqtt.MQTTv5)
        client.on_message = on_message
        client.on_subscribe = lambda *a: subscribed.set()
        client.connect(LOOPBACK, self.broker.port)
        client.loop_start()
        self.addCleanup(client.disconnect)
        self.addCleanup(client.loop_stop)
        client.subscribe("requester/answers", 1)
        self.assertTrue(subscribed.wait(WAIT))
        cases = [  # command, payload, ok, frames
            ("/relay/2/set", "ON", True, [frame(2, True)]),
            ("/relay/2/set", "sideways", False, []),
            ("/all/set", "OFF", True, [frame(r, False) for r in range(1, 17)]),
        ]
        for i, (command, payload, ok, frames_written) in enumerate(cases):
            with self.subTest(command=command, payload=payload):
                properties = Properties(PacketTypes.PUBLISH)
                properties.ResponseTopic = "requester/answers"
                properties.CorrelationData = b"request-%d" % i
                frames = self.daemon.mark()
                client.publish(BASE + command, payload, qos=1, properties=properties).wait_for_publish(WAIT)
                with lock:
                    self.assertTrue(lock.wait_for(lambda: len(answers) > i, WAIT), "no answer")
                    topic, answer, correlation, qos = answers[i]
                self.assertEqual(correlation, b"request-%d" % i)
                self.assertEqual((answer["topic"], answer["payload"], answer["ok"], qos),
                                 (BASE + command, payload, ok, 1))
                self.assertEqual(self.daemon.wait_frames(len(frames_written), frames), frames_written)

    def test_a_retained_state_nobody_can_vouch_for_is_cleared(self):
        publisher = self.client(topics=[])
        # Left by an earlier run (or anyone): the bridge, just started, does
        # not know relay 3 of a board that cannot tell its states.
        self.daemon.stop(signal.SIGKILL)
        publisher.publish(BASE + "/relay/3", "ON", retain=True)
        since = self.watcher.mark()
        self.bridge(boards=[BOARD])
        self.assertEqual(self.watcher.wait(BASE + "/relay/3", "", since), "")
        # A consumer that comes later finds no state: unknown. (The board's
        # availability comes with the retained messages of the subscription.)
        later = self.client(topics=[BASE + "/availability", BASE + "/relay/3"])
        self.assertEqual(later.wait(BASE + "/availability", "online"), "online")
        self.assertEqual(later.on(BASE + "/relay/3"), [])


class Restore(BrokerTest, unittest.TestCase):
    """States retained on the broker written back at start, when asked."""

    def test_restore(self):
        for restore, expected in ((False, []), (True, [frame(3, True), frame(5, False)])):
            with self.subTest(restore=restore):
                publisher = self.client(topics=[])
                publisher.publish(BASE + "/relay/3", "ON", retain=True)
                publisher.publish(BASE + "/relay/5", "OFF", retain=True)
                bridge_id = "lab" if restore else "norestore"
                if not restore:
                    publisher.publish("relaydesk/norestore/%s/relay/3" % ID, "ON", retain=True)
                watcher = self.client()
                daemon = self.bridge(boards=[BOARD], bridge_id=bridge_id,
                                     args=["--restore"] if restore else [])
                self.online(watcher, bridge_id)
                if expected:
                    self.assertEqual(sorted(daemon.wait_frames(len(expected))), sorted(expected))
                time.sleep(0.3)
                self.assertEqual(sorted(daemon.written()), sorted(expected))


class Security(BrokerTest, unittest.TestCase):
    """TLS with a CA and a client certificate, a user name and a password from a file."""

    def make_broker(self):
        f = self.folder
        self.password = "pa55-w0rd!"

        def openssl(*args):
            subprocess.run(["openssl"] + list(args), check=True, capture_output=True, timeout=30)

        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        openssl("req", "-x509", *ec, "-keyout", f + "/ca.key", "-out", f + "/ca.crt", "-days", "2",
                "-subj", "/CN=relaydesk test CA")
        for name in ("server", "client"):
            openssl("req", *ec, "-keyout", "%s/%s.key" % (f, name), "-out", "%s/%s.csr" % (f, name),
                    "-subj", "/CN=" + (LOOPBACK if name == "server" else "relaydesk"))
            with open(f + "/ext", "w") as ext:
                ext.write("subjectAltName=IP:127.0.0.1\n")
            openssl("x509", "-req", "-in", "%s/%s.csr" % (f, name), "-CA", f + "/ca.crt", "-CAkey", f + "/ca.key",
                    "-CAcreateserial", "-out", "%s/%s.crt" % (f, name), "-days", "2", "-extfile", f + "/ext")
        subprocess.run(["mosquitto_passwd", "-b", "-c", f + "/passwd", "relay", self.password], check=True,
                       capture_output=True, timeout=10)
        with open(f + "/password", "w") as pw:
            pw.write(self.password + "\n")
        with open(f + "/wrong", "w") as pw:
            pw.write("not-it\n")
        # Readable by its owner alone: others' reading it is warned of.
        for name in ("password", "wrong"):
            os.chmod("%s/%s" % (f, name), 0o600)
        extra = ("cafile %s/ca.crt\ncertfile %s/server.crt\nkeyfile %s/server.key\nrequire_certificate true\n"
                 "password_file %s/passwd\n" % (f, f, f, f))
        return Broker(f, extra=extra, allow_anonymous=False)

    def watcher(self):
        def setup(client):
            client.tls_set(ca_certs=self.folder + "/ca.crt", certfile=self.folder + "/client.crt",
                           keyfile=self.folder + "/client.key")
            client.username_pw_set("relay", self.password)

        return self.client(setup=setup)

    def tls_args(self, password_file):
        f = self.folder
        return ["--ca-file", f + "/ca.crt", "--cert-file", f + "/client.crt", "--key-file", f + "/client.key",
                "--username", "relay", "--password-file", password_file]

    def test_tls_and_password(self):
        watcher = self.watcher()
        url = "mqtts://%s:%d" % (LOOPBACK, self.broker.port)
        daemon = self.bridge(boards=[BOARD], broker_urls=[url], args=self.tls_args(self.folder + "/password"))
        self.online(watcher)
        # Through the board's own connection, with the same TLS and login.
        self.assertEqual(watcher.wait(BASE + "/availability", "online"), "online")
        frames = daemon.mark()
        watcher.publish(BASE + "/relay/4/set", "ON")
        self.assertEqual(daemon.wait_frames(1, frames), [frame(4, True)])
        self.assertEqual(watcher.wait(BASE + "/relay/4", "ON"), "ON")
        self.assertEqual(daemon.stop(), 0)
        self.assertFalse(any(self.password in line for line in daemon.log()))

    def test_a_wrong_password_is_refused_and_never_printed(self):
        url = "mqtts://%s:%d" % (LOOPBACK, self.broker.port)
        daemon = self.bridge(boards=[BOARD], broker_urls=[url], args=self.tls_args(self.folder + "/wrong"))
        self.assertTrue(daemon.wait_log("refused"), daemon.log())
        self.assertEqual(daemon.stop(), 0)
        self.assertFalse(any("not-it" in line for line in daemon.log()))

    def test_without_a_ca_file_the_systems_certificates_are_trusted(self):
        # OpenSSL takes the system's certificates from SSL_CERT_FILE when it
        # is set: here the test's CA stands for them.
        watcher = self.watcher()
        url = "mqtts://%s:%d" % (LOOPBACK, self.broker.port)
        saved = os.environ.get("SSL_CERT_FILE")
        os.environ["SSL_CERT_FILE"] = self.folder + "/ca.crt"
        try:
            daemon = self.bridge(boards=[BOARD], broker_urls=[url], args=self.tls_args(self.folder + "/password")[2:])
        finally:
            if saved is None:
                del os.environ["SSL_CERT_FILE"]
            else:
                os.environ["SSL_CERT_FILE"] = saved
        self.online(watcher)
        self.assertEqual(watcher.wait(BASE + "/availability", "online"), "online")
        self.assertFalse(any("cannot" in line for line in daemon.log()), daemon.log())

    def test_without_the_ca_the_broker_is_not_trusted(self):
        url = "mqtts://%s:%d" % (LOOPBACK, self.broker.port)
        args = self.tls_args(self.folder + "/password")[2:]  # no --ca-file: the system's CAs
        daemon = self.bridge(boards=[BOARD], broker_urls=[url], args=args)
        self.assertTrue(daemon.wait_log("cannot connect"), daemon.log())
        self.assertFalse(any("connected to" in line for line in daemon.log()))


class Program(BrokerTest, unittest.TestCase):
    """The installed program itself: exit codes and messages."""

    def run_program(self, *args):
        # An empty configuration first, so that the machine's default file
        # is never read; a --config among args stands over it.
        empty = os.path.join(self.folder, "empty.conf")
        open(empty, "w").close()
        return subprocess.run([DAEMON, "--config", empty] + list(args), capture_output=True, text=True,
                              timeout=WAIT)

    def test_bad_usage_exits_2_with_one_line(self):
        secret = os.path.join(self.folder, "secret")
        with open(secret, "w") as f:
            f.write("hunter2\n")
        config = os.path.join(self.folder, "bad.conf")
        with open(config, "w") as f:
            f.write("[mqtt]\nkeepalive = often\n")
        misspelt = os.path.join(self.folder, "misspelt.conf")
        with open(misspelt, "w") as f:
            f.write("[mqtt]\nkeepalive = 30\n[mqqt]\nbroker = mqtt://%s:1\n" % LOOPBACK)
        brokers = os.path.join(self.folder, "brokers.conf")
        with open(brokers, "w") as f:
            f.write("[mqtt]\nbroker = mqtt://%s:1\nbroker = mqtt://%s:2\n" % (LOOPBACK, LOOPBACK))
        cases = [  # arguments, a piece of the message
            (["--bogus"], "unknown option '--bogus'"),
            (["--config", misspelt], misspelt + ":3: [mqqt]: no such section"),
            (["--config", brokers], brokers + ":3: [mqtt] broker: the key is given twice"),
            (["--broker", "http://x"], "--broker: 'http://x' is no broker URL"),
            (["--config", config], "[mqtt] keepalive: 'often'"),
            (["--config", self.folder + "/missing.conf"], "cannot read"),
            (["--password-file", secret], "a password needs a user name"),
            (["--username", "u", "--password-file", self.folder + "/none"], "password_file: cannot read"),
            (["--password", "hunter2"], "--password is not taken"),
            # TLS files with no TLS broker would be passed over.
            (["--broker", "mqtt://%s:1" % LOOPBACK, "--ca-file", secret], "ca_file is for a TLS broker"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                done = self.run_program(*args)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertNotIn("hunter2", done.stderr)

    def test_help_and_version(self):
        done = self.run_program("--help")
        self.assertEqual(done.returncode, 0)
        self.assertIn("--broker URL", done.stdout)
        done = self.run_program("--version")
        self.assertEqual(done.returncode, 0)
        self.assertRegex(done.stdout, r"^relaydesk-mqtt \d+\.\d+")

    def test_it_comes_online_and_stops_cleanly(self):
        watcher = self.client()
        daemon = self.bridge(program=DAEMON, bridge_id="real")
        self.online(watcher, "real")
        self.assertIsNotNone(watcher.wait("relaydesk/real/boards"))
        self.assertEqual(daemon.stop(), 0)
        self.assertEqual(watcher.wait("relaydesk/real/status", "offline"), "offline")


FEATURE_BOARD = ("/dev/hidraw2", "1-2", "FB001", "16c0:05df", "USBRelay4")
FEATURE_ID = "p-1-2"
FEATURE_BASE = "relaydesk/lab/" + FEATURE_ID


def feature(command, relay=0):
    return "00 %02X %02X 00 00 00 00 00 00" % (command, relay)


class Kinds(BrokerTest, unittest.TestCase):
    """A 16c0:05df board (feature reports, states readable) beside a
    5131:2007 one on one bridge."""

    def setUp(self):
        super().setUp()
        self.watcher = self.client()
        self.daemon = self.bridge(boards=[BOARD, FEATURE_BOARD], args=["--ids", "5131:2007 16c0:05df"])
        self.online(self.watcher)
        for base in (BASE, FEATURE_BASE):
            self.assertEqual(self.watcher.wait(base + "/availability", "online"), "online")

    def test_the_states_start_from_what_the_board_says(self):
        for relay in range(1, 5):
            self.assertEqual(self.watcher.wait(FEATURE_BASE + "/relay/%d" % relay), "OFF")
        time.sleep(0.3)
        # The board has four relays, and the 5131:2007 board tells nothing.
        self.assertEqual(self.watcher.on(FEATURE_BASE + "/relay/5"), [])
        self.assertEqual(self.watcher.on(BASE + "/relay/1"), [])
        boards = {b["path"]: b for b in json.loads(self.watcher.wait("relaydesk/lab/boards"))}
        self.assertEqual((boards["/dev/hidraw2"]["vid"], boards["/dev/hidraw2"]["relays"]), ("16c0", 4))
        self.assertEqual((boards["/dev/hidraw1"]["vid"], boards["/dev/hidraw1"]["relays"]), ("5131", 16))
        self.assertEqual(self.daemon.written(), [])
        self.assertEqual(self.daemon.features(), [])

    def test_each_board_gets_its_kinds_reports(self):
        frames, since = self.daemon.mark(), self.watcher.mark()
        self.watcher.publish(FEATURE_BASE + "/relay/2/set", "ON")
        self.assertEqual(self.daemon.wait_features(1, frames), ["/dev/hidraw2 " + feature(0xFF, 2)])
        self.assertEqual(self.watcher.wait(FEATURE_BASE + "/relay/2", "ON", since=since), "ON")
        self.watcher.publish(BASE + "/relay/2/set", "ON")
        self.assertEqual(self.daemon.wait_frames(1, frames), [frame(2, True)])
        frames, since = self.daemon.mark(), self.watcher.mark()
        self.watcher.publish(FEATURE_BASE + "/all/set", "ON")
        self.assertEqual(self.daemon.wait_features(1, frames), ["/dev/hidraw2 " + feature(0xFE)])
        for relay in range(1, 5):
            self.assertEqual(self.watcher.wait(FEATURE_BASE + "/relay/%d" % relay, "ON", since=since), "ON")
        frames = self.daemon.mark()
        self.watcher.publish(FEATURE_BASE + "/relay/4/pulse", "50")
        self.assertEqual(self.daemon.wait_features(2, frames),
                         ["/dev/hidraw2 " + feature(0xFF, 4), "/dev/hidraw2 " + feature(0xFD, 4)])

    def test_a_write_the_board_does_not_carry_out_fails(self):
        self.daemon.control("ignore /dev/hidraw2 on")
        frames, since = self.daemon.mark(), self.watcher.mark()
        self.watcher.publish(FEATURE_BASE + "/relay/3/set", "ON")
        self.assertEqual(self.daemon.wait_features(1, frames), ["/dev/hidraw2 " + feature(0xFF, 3)])
        result = self.result(self.watcher, FEATURE_ID, since)
        self.assertEqual((result["ok"], result["error"]),
                         (False, "relay 3: the board reports it OFF after the write"))
        self.assertEqual(self.watcher.last(FEATURE_BASE + "/relay/3"), "OFF")
        since = self.watcher.mark()
        self.watcher.publish(FEATURE_BASE + "/relay/9/set", "ON")
        self.assertEqual(self.result(self.watcher, FEATURE_ID, since)["error"], "relay 9: board p-1-2 has 4 relays")

    def test_a_board_plugged_in_is_read(self):
        since = self.watcher.mark()
        self.daemon.control("plug /dev/hidraw3 1-3 NEW01 16c0:05df USBRelay2")
        self.assertEqual(self.watcher.wait("relaydesk/lab/p-1-3/availability", "online", since=since), "online")
        for relay in (1, 2):
            self.assertEqual(self.watcher.wait("relaydesk/lab/p-1-3/relay/%d" % relay, since=since), "OFF")

    def test_without_the_ids_the_feature_board_is_left_alone(self):
        watcher = self.client(topics=["relaydesk/other/#"])
        self.bridge(boards=[BOARD, FEATURE_BOARD], bridge_id="other")
        self.online(watcher, "other")
        boards = json.loads(watcher.wait("relaydesk/other/boards"))
        self.assertEqual([b["path"] for b in boards], ["/dev/hidraw1"])


if __name__ == "__main__":
    unittest.main()
