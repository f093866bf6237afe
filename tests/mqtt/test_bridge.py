"""relaydesk-mqtt against a real mosquitto on loopback, with fake boards
(the HID and monitor doubles) and clients that are not ours."""

import json
import os
import signal
import subprocess
import tempfile
import time
import unittest

from mqtt_harness import (BrokerTest, Broker, Bridge, Client, DAEMON, LOOPBACK, WAIT, frame,
                          wait_until)

BOARD = ("/dev/hidraw1", "1-1.4")  # no serial number: p-1-1_4
ID = "p-1-1_4"
BASE = "relaydesk/lab/" + ID


class Commands(BrokerTest, unittest.TestCase):
    """A command's exact frame reaches the board, and its state comes back."""

    def setUp(self):
        super().setUp()
        self.watcher = self.client()
        self.daemon = self.bridge(boards=[BOARD])
        self.online(self.watcher)
        self.assertEqual(self.watcher.wait(BASE + "/availability", "online"), "online")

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
        time.sleep(0.1)
        frames, since = self.command("/relay/6/set", "OFF")
        result = self.result(self.watcher, ID, since)
        self.assertIn("write failed", result["error"])
        self.assertEqual([p for p, r in self.watcher.on(BASE + "/relay/6", since)], [])
        later = self.client(topics=[BASE + "/relay/6"])
        self.assertEqual(later.wait(BASE + "/relay/6"), "ON")
        self.daemon.control("fail-writes off")

    def test_pulse_switches_on_then_off_after_its_time(self):
        frames, since = self.command("/relay/7/pulse", "300")
        started = time.monotonic()
        self.assertEqual(self.daemon.wait_frames(1, frames), [frame(7, True)])
        self.assertEqual(self.watcher.wait(BASE + "/relay/7", "ON", since), "ON")
        self.assertEqual(self.daemon.wait_frames(2, frames), [frame(7, True), frame(7, False)])
        self.assertGreaterEqual(time.monotonic() - started, 0.25)
        self.assertEqual(self.watcher.wait(BASE + "/relay/7", "OFF", since), "OFF")

    def test_a_later_command_cancels_the_pending_off(self):
        cases = [  # the later command, the frames it writes
            ("/relay/8/set", "ON", [frame(8, True)]),
            ("/relay/8/set", "OFF", [frame(8, False)]),
            ("/relay/8/pulse", "5000", [frame(8, True)]),
            ("/all/set", "ON", [frame(r, True) for r in range(1, 17)]),
        ]
        for topic, payload, frames_written in cases:
            with self.subTest(topic=topic, payload=payload):
                frames, since = self.command("/relay/8/pulse", "400")
                self.daemon.wait_frames(1, frames)
                self.watcher.publish(BASE + topic, payload)
                time.sleep(0.8)
                self.assertEqual(self.daemon.written(frames), [frame(8, True)] + frames_written)
        self.command("/all/set", "OFF")

    def test_pulses_of_two_relays_end_each_at_its_own_time(self):
        frames, since = self.command("/relay/9/pulse", "500")
        self.watcher.publish(BASE + "/relay/10/pulse", "150")
        self.assertEqual(self.daemon.wait_frames(4, frames),
                         [frame(9, True), frame(10, True), frame(10, False), frame(9, False)])

    def test_the_board_list(self):
        boards = json.loads(self.watcher.wait("relaydesk/lab/boards"))
        self.assertEqual(boards, [{"id": ID, "path": "/dev/hidraw1", "port": "1-1.4", "serial": "",
                                   "vid": "5131", "pid": "2007", "relays": 16, "present": True}])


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


if __name__ == "__main__":
    unittest.main()
