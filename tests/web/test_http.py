"""relaydesk-mqtt's web face on the board double: the JSON API, the event
stream, Tasmota's /cm, the page's files, and who may use them, over HTTP on
loopback."""

import json
import os
import re
import shlex
import ssl
import subprocess
import unittest

from http_harness import (FEATURE_BOARD, FEATURE_ID, FRAME_BOARD, FRAME_ID, LOOPBACK, WAIT, WebTest, frame,
                          request, wait_until)

SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def board_json(board_id, relays, states, serial="", port="", kind="16c0:05df", available=True, present=True):
    return {"id": board_id, "kind": kind, "relays": relays, "available": available, "present": present,
            "states": states, "serial": serial, "port": port}


class Api(WebTest, unittest.TestCase):
    """Every endpoint: what it answers, and the exact frame a command makes."""

    def setUp(self):
        super().setUp()
        self.web = self.daemon(boards=(FEATURE_BOARD, FRAME_BOARD))

    def post(self, path, body=None, **kwargs):
        return request(self.web, "POST", path, body, **kwargs)

    def test_the_boards_are_listed_as_the_bridge_knows_them(self):
        boards = request(self.web, "GET", "/api/boards").json()
        self.assertEqual(sorted(b["id"] for b in boards), [FEATURE_ID, FRAME_ID])
        feature = next(b for b in boards if b["id"] == FEATURE_ID)
        self.assertEqual(feature, board_json(FEATURE_ID, 2, [False, False], port="1-3"))
        one = request(self.web, "GET", "/api/boards/" + FRAME_ID)
        self.assertEqual(one.status, 200)
        self.assertEqual(one.headers["Content-Type"], "application/json")
        self.assertEqual(one.headers["Cache-Control"], "no-store")
        frame_board = one.json()
        self.assertEqual(frame_board["kind"], "5131:2007")
        self.assertEqual((frame_board["serial"], frame_board["port"]), ("LAB01", "1-2"))
        self.assertEqual(frame_board["states"], [None] * frame_board["relays"])

    def test_a_relay_command_writes_its_frame_and_answers_the_new_state(self):
        cases = [  # body, relay, frame's state
            ("on", 3, True),
            ("OFF", 3, False),
            (" On\n", 16, True),
            ('{"state": "off"}', 16, False),
            ("toggle", 16, True),
            ('{"state": "TOGGLE"}', 16, False),
        ]
        for body, relay, on in cases:
            with self.subTest(body=body, relay=relay):
                since = self.web.mark()
                answer = self.post("/api/boards/%s/relays/%d" % (FRAME_ID, relay), body)
                self.assertEqual(answer.status, 200, answer.body)
                self.assertEqual(answer.json()["states"][relay - 1], on)
                self.assertEqual(self.web.wait_frames(1, since), [frame(relay, on)])

    def test_a_board_that_reads_its_states_answers_after_the_read_back(self):
        answer = self.post("/api/boards/%s/relays/2" % FEATURE_ID, "on")
        self.assertEqual(answer.json()["states"], [False, True])
        self.web.control("ignore /dev/hidraw2 on")
        refused = self.post("/api/boards/%s/relays/1" % FEATURE_ID, "on")
        self.assertEqual(refused.status, 502)
        self.assertIn("the board reports it OFF after the write", refused.json()["error"])
        self.assertEqual(request(self.web, "GET", "/api/boards/" + FEATURE_ID).json()["states"], [False, True])

    def test_all_switches_every_relay(self):
        since = self.web.mark()
        answer = self.post("/api/boards/%s/all" % FRAME_ID, "on")
        self.assertEqual(answer.status, 200)
        self.assertEqual(answer.json()["states"], [True] * answer.json()["relays"])
        self.assertEqual(self.web.wait_frames(16, since), [frame(r, True) for r in range(1, 17)])
        self.assertEqual(self.post("/api/boards/%s/all" % FEATURE_ID, '{"state": "on"}').json()["states"],
                         [True, True])
        self.assertEqual(self.post("/api/boards/%s/all" % FEATURE_ID, "off").json()["states"], [False, False])

    def test_a_pulse_switches_on_then_off_after_its_time(self):
        since = self.web.mark()
        answer = self.post("/api/boards/%s/relays/4/pulse?ms=50" % FRAME_ID)
        self.assertEqual(answer.status, 200)
        self.assertTrue(answer.json()["states"][3])
        self.assertEqual(self.web.wait_frames(2, since), [frame(4, True), frame(4, False)])
        self.assertFalse(request(self.web, "GET", "/api/boards/" + FRAME_ID).json()["states"][3])

    def test_commands_on_one_keep_alive_connection(self):
        connection = self.web.connection()
        since = self.web.mark()
        for i in range(20):
            answer = self.post("/api/boards/%s/relays/1" % FRAME_ID, "on" if i % 2 == 0 else "off",
                               connection=connection)
            self.assertEqual(answer.status, 200)
        connection.close()
        self.assertEqual(self.web.wait_frames(20, since), [frame(1, i % 2 == 0) for i in range(20)])

    def test_errors_are_json_with_a_fitting_status(self):
        cases = [  # method, path, body, status, error's start
            ("GET", "/api/boards/kitchen", None, 404, "no board 'kitchen'"),
            ("POST", "/api/boards/kitchen/relays/1", "on", 404, "no board 'kitchen'"),
            ("POST", "/api/boards/%s/relays/1" % FRAME_ID, "maybe", 400, "the body is on, off or toggle"),
            ("POST", "/api/boards/%s/relays/1" % FRAME_ID, '{"state": 1}', 400, "the body is on, off or toggle"),
            ("POST", "/api/boards/%s/relays/1" % FRAME_ID, '{"state": "on"', 400, "the body is on, off or toggle"),
            ("POST", "/api/boards/%s/relays/1" % FRAME_ID, "", 400, "the body is on, off or toggle"),
            ("POST", "/api/boards/%s/all" % FRAME_ID, "toggle", 400, "the body is on or off"),
            ("POST", "/api/boards/%s/relays/0" % FRAME_ID, "on", 400, "no relay '0'"),
            ("POST", "/api/boards/%s/relays/x" % FRAME_ID, "on", 400, "no relay 'x'"),
            ("POST", "/api/boards/%s/relays/01" % FRAME_ID, "on", 400, "no relay '01'"),
            ("POST", "/api/boards/%s/relays/3" % FEATURE_ID, "on", 400, "relay 3: board p-1-3 has 2 relays"),
            ("POST", "/api/boards/%s/relays/1/pulse" % FRAME_ID, None, 400, "a pulse needs ?ms=M"),
            ("POST", "/api/boards/%s/relays/1/pulse?ms=0" % FRAME_ID, None, 400, "a pulse needs ?ms=M"),
            ("POST", "/api/boards/%s/relays/1/pulse?ms=-5" % FRAME_ID, None, 400, "a pulse needs ?ms=M"),
            ("POST", "/api/boards/%s/relays/1/pulse?ms=86400001" % FRAME_ID, None, 400, "a pulse needs ?ms=M"),
            ("POST", "/api/boards/%s/relays/2" % FRAME_ID, "toggle", 409, "relay 2's state is not known yet"),
            ("POST", "/api/boards/%s/relays/1" % FRAME_ID, "x" * 5000, 413, "the body is longer than 4096"),
            ("GET", "/api/nothing", None, 404, "no such resource"),
            ("GET", "/api/boards/%s/relays" % FRAME_ID, None, 404, "no such resource"),
            ("GET", "/nothing.html", None, 404, "no such page"),
        ]
        for method, path, body, status, error in cases:
            with self.subTest(method=method, path=path, body=body and body[:20]):
                since = self.web.mark()
                answer = request(self.web, method, path, body)
                self.assertEqual(answer.status, status, answer.body)
                self.assertEqual(answer.headers["Content-Type"], "application/json")
                self.assertTrue(answer.json()["error"].startswith(error), answer.json())
                self.assertEqual(self.web.written(since), [])

    def test_a_wrong_method_is_405_with_the_right_one(self):
        cases = [  # method, path, allowed
            ("POST", "/api/boards", "GET"),
            ("DELETE", "/api/boards/" + FRAME_ID, "GET"),
            ("GET", "/api/boards/%s/relays/1" % FRAME_ID, "POST"),
            ("PUT", "/api/boards/%s/all" % FRAME_ID, "POST"),
            ("POST", "/api/events", "GET"),
            ("POST", "/", "GET"),
        ]
        for method, path, allowed in cases:
            with self.subTest(method=method, path=path):
                answer = request(self.web, method, path, "on")
                self.assertEqual(answer.status, 405)
                self.assertEqual(answer.headers["Allow"], allowed)
                self.assertIn("error", answer.json())

    def test_an_unplugged_board_is_listed_away_and_refuses_commands(self):
        self.web.control("unplug /dev/hidraw1")
        away = request(self.web, "GET", "/api/boards/" + FRAME_ID).json()
        self.assertEqual((away["present"], away["available"]), (False, False))
        answer = self.post("/api/boards/%s/relays/1" % FRAME_ID, "on")
        self.assertEqual(answer.status, 503)
        self.assertEqual(answer.json()["error"], "board %s is not there" % FRAME_ID)
        self.web.control("plug /dev/hidraw1 1-2 LAB01")
        self.assertEqual(self.post("/api/boards/%s/relays/1" % FRAME_ID, "on").status, 200)

    def test_a_write_the_board_refuses_is_502(self):
        self.web.control("fail-writes on")
        answer = self.post("/api/boards/%s/relays/1" % FRAME_ID, "on")
        self.assertEqual(answer.status, 502)
        self.assertIn("the write failed", answer.json()["error"])


class Page(WebTest, unittest.TestCase):
    """The page's files, built into the program, with their types, the
    security headers and revalidation by ETag."""

    def test_the_page_is_served_with_its_type_and_headers(self):
        web = self.daemon()
        for path in ("/", "/index.html"):
            with self.subTest(path=path):
                answer = request(web, "GET", path)
                self.assertEqual(answer.status, 200)
                self.assertEqual(answer.headers["Content-Type"], "text/html; charset=utf-8")
                with open(os.path.join(SOURCE_DIR, "web", "page", "index.html"), "rb") as f:
                    self.assertEqual(answer.body, f.read())
                csp = answer.headers["Content-Security-Policy"]
                self.assertIn("default-src 'self'", csp)
                self.assertIn("frame-ancestors 'none'", csp)
                self.assertNotIn("unsafe-inline", csp)
                self.assertEqual(answer.headers["X-Content-Type-Options"], "nosniff")
                self.assertEqual(answer.headers["Referrer-Policy"], "no-referrer")
                etag = answer.headers["ETag"]
                again = request(web, "GET", path, headers={"If-None-Match": etag})
                self.assertEqual(again.status, 304)
                self.assertEqual(again.body, b"")
                other = request(web, "GET", path, headers={"If-None-Match": '"other"'})
                self.assertEqual(other.status, 200)

    def test_every_file_of_the_page_folder_is_served_with_its_type(self):
        web = self.daemon()
        types = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
                 ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml"}
        folder = os.path.join(SOURCE_DIR, "web", "page")
        for root, _, files in os.walk(folder):
            for name in files:
                path = "/" + os.path.relpath(os.path.join(root, name), folder)
                ext = os.path.splitext(name)[1]
                with self.subTest(path=path):
                    answer = request(web, "GET", path)
                    self.assertEqual(answer.status, 200)
                    if ext in types:
                        self.assertEqual(answer.headers["Content-Type"], types[ext])
                    with open(os.path.join(root, name), "rb") as f:
                        self.assertEqual(answer.body, f.read())


class Events(WebTest, unittest.TestCase):
    """GET /api/events: the snapshot first, then every change in order."""

    def setUp(self):
        super().setUp()
        self.web = self.daemon(boards=(FEATURE_BOARD, FRAME_BOARD))

    def test_the_snapshot_comes_first_then_a_command_s_state_then_the_command(self):
        stream = self.stream(self.web)
        self.assertEqual(stream.status, 200)
        self.assertEqual(stream.headers["Content-Type"], "text/event-stream")
        snapshot = stream.wait_count(1)[0]
        self.assertEqual(snapshot["type"], "snapshot")
        self.assertEqual(snapshot["boards"], request(self.web, "GET", "/api/boards").json())
        request(self.web, "POST", "/api/boards/%s/relays/1" % FEATURE_ID, "on")
        state, command = stream.wait_count(3)[1:3]
        self.assertEqual(state, {"type": "board", "change": "state",
                                 "board": board_json(FEATURE_ID, 2, [True, False], port="1-3")})
        self.assertEqual({k: v for k, v in command.items() if k != "time"},
                         {"type": "command", "id": FEATURE_ID, "relay": 1, "action": "on", "ok": True,
                          "error": None})
        self.assertRegex(command["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

    def test_every_kind_of_command_is_told_with_its_action(self):
        stream = self.stream(self.web)
        stream.wait_count(1)
        cases = [  # path, body, relay, action, ok
            ("/api/boards/%s/relays/2" % FRAME_ID, "on", 2, "on", True),
            ("/api/boards/%s/relays/2" % FRAME_ID, "toggle", 2, "toggle", True),
            ("/api/boards/%s/relays/2" % FRAME_ID, "off", 2, "off", True),
            ("/api/boards/%s/relays/3/pulse?ms=20" % FRAME_ID, None, 3, "pulse", True),
            ("/api/boards/%s/all" % FEATURE_ID, "on", None, "all-on", True),
            ("/api/boards/%s/all" % FEATURE_ID, "off", None, "all-off", True),
            ("/tasmota/%s/cm?cmnd=Power2%%20On" % FEATURE_ID, None, 2, "on", True),
        ]
        for path, body, relay, action, ok in cases:
            with self.subTest(path=path, body=body):
                since = stream.mark()
                request(self.web, "GET" if path.startswith("/tasmota") else "POST", path, body)
                event = stream.wait(lambda e: e["type"] == "command", since)
                self.assertEqual((event["relay"], event["action"], event["ok"]), (relay, action, ok))

    def test_a_refused_write_is_a_command_that_failed(self):
        stream = self.stream(self.web)
        stream.wait_count(1)
        self.web.control("fail-writes on")
        request(self.web, "POST", "/api/boards/%s/relays/1" % FRAME_ID, "on")
        event = stream.wait(lambda e: e["type"] == "command")
        self.assertFalse(event["ok"])
        self.assertIn("the write failed", event["error"])

    def test_unplug_and_plug_are_told_and_the_board_stays_listed_away(self):
        stream = self.stream(self.web)
        stream.wait_count(1)
        since = stream.mark()
        self.web.control("unplug /dev/hidraw1")
        self.assertEqual(stream.wait(lambda e: e["type"] != "command", since), {"type": "removed", "id": FRAME_ID})
        listed = request(self.web, "GET", "/api/boards/" + FRAME_ID).json()
        self.assertEqual((listed["present"], listed["available"]), (False, False))
        # A stream opened now sees the board away in its snapshot.
        later = self.stream(self.web)
        away = next(b for b in later.wait_count(1)[0]["boards"] if b["id"] == FRAME_ID)
        self.assertEqual((away["present"], away["available"]), (False, False))
        since = stream.mark()
        self.web.control("plug /dev/hidraw1 1-2 LAB01")
        for s, start in ((stream, since), (later, 1)):
            arrival = s.wait(lambda e: e["type"] == "board", start)
            self.assertEqual((arrival["change"], arrival["board"]["id"], arrival["board"]["available"]),
                             ("arrival", FRAME_ID, True))
            # Plugged in, a board's relays are known off.
            self.assertEqual(set(arrival["board"]["states"]), {False})

    def test_a_new_board_arrives_with_its_id(self):
        stream = self.stream(self.web)
        stream.wait_count(1)
        self.web.control("plug /dev/hidraw5 2-1 NEW01")
        arrival = stream.wait(lambda e: e["type"] == "board")
        self.assertEqual((arrival["change"], arrival["board"]["id"]), ("arrival", "s-NEW01"))

    def test_a_second_client_sees_what_the_first_one_did(self):
        first, second = self.stream(self.web), self.stream(self.web)
        for s in (first, second):
            s.wait_count(1)
        request(self.web, "POST", "/api/boards/%s/relays/2" % FEATURE_ID, "on")
        for s in (first, second):
            event = s.wait(lambda e: e["type"] == "board", 1)
            self.assertEqual(event["board"]["states"], [False, True])

    def test_the_number_of_streams_is_bounded(self):
        import socket
        held = []
        try:
            for _ in range(256):
                sock = socket.create_connection((LOOPBACK, self.web.port), timeout=WAIT)
                sock.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                held.append(sock)
            for sock in held:
                got = b""
                while b"snapshot" not in got:
                    chunk = sock.recv(65536)
                    self.assertTrue(chunk, "a stream ended before its snapshot")
                    got += chunk
            refused = request(self.web, "GET", "/api/events")
            self.assertEqual(refused.status, 503)
            self.assertEqual(refused.json()["error"], "too many event streams are open")
            self.assertEqual(request(self.web, "GET", "/api/boards").status, 200)
            # A client that left makes room: refused once more, its stream
            # is ended for the next attempt.
            held.pop().close()
            self.assertEqual(wait_until(lambda: EventStreamStatus(self.web) == 200), True)
        finally:
            for sock in held:
                sock.close()

    def test_a_clean_stop_ends_the_open_streams(self):
        streams = [self.stream(self.web) for _ in range(3)]
        for s in streams:
            s.wait_count(1)
        self.assertEqual(self.web.stop(), 0)
        for s in streams:
            with s.lock:
                self.assertTrue(s.lock.wait_for(lambda: s.closed, WAIT))

    def test_a_closed_client_leaves_the_others_served(self):
        gone, staying = self.stream(self.web), self.stream(self.web)
        for s in (gone, staying):
            s.wait_count(1)
        gone.close()
        for relay in (1, 2):
            request(self.web, "POST", "/api/boards/%s/relays/%d" % (FEATURE_ID, relay), "on")
        self.assertIsNotNone(staying.wait(lambda e: e["type"] == "board" and e["board"]["states"] == [True, True]))


def EventStreamStatus(web):
    """The status of GET /api/events, its connection closed at once."""
    connection = web.connection()
    try:
        connection.request("GET", "/api/events")
        return connection.getresponse().status
    finally:
        connection.close()


class Tasmota(WebTest, unittest.TestCase):
    """Tasmota's /cm?cmnd=Power<N> <value>, as Tasmota takes and answers it."""

    def setUp(self):
        super().setUp()
        self.web = self.daemon(boards=(FRAME_BOARD,))

    def cm(self, board, cmnd, **query):
        from urllib.parse import urlencode
        return request(self.web, "GET", "/tasmota/%s/cm?%s" % (board, urlencode(dict(cmnd=cmnd, **query))))

    def test_power_commands_switch_and_answer_as_tasmota_does(self):
        cases = [  # cmnd, relay, frame's state (None: no frame), answer
            ("Power1 On", 1, True, {"POWER1": "ON"}),
            ("POWER1 off", 1, False, {"POWER1": "OFF"}),
            ("power1 1", 1, True, {"POWER1": "ON"}),
            ("Power1 0", 1, False, {"POWER1": "OFF"}),
            ("Power1 TOGGLE", 1, True, {"POWER1": "ON"}),
            ("Power1 2", 1, False, {"POWER1": "OFF"}),
            ("Power On", 1, True, {"POWER1": "ON"}),
            ("Power1", 1, None, {"POWER1": "ON"}),
            ("Power12 on", 12, True, {"POWER12": "ON"}),
            ("  power12  ", 12, None, {"POWER12": "ON"}),
        ]
        for cmnd, relay, on, answer in cases:
            with self.subTest(cmnd=cmnd):
                since = self.web.mark()
                got = self.cm(FRAME_ID, cmnd)
                self.assertEqual(got.status, 200)
                self.assertEqual(got.json(), answer)
                self.assertEqual(got.body, json.dumps(answer, separators=(",", ":")).encode())
                if on is not None:
                    self.assertEqual(self.web.wait_frames(1, since), [frame(relay, on)])
                else:
                    self.assertEqual(self.web.written(since), [])

    def test_other_commands_are_unknown_and_switch_nothing(self):
        for cmnd in ("Status", "Power1 maybe", "Powerx On", "Power0 On", "Power17 On", "Power123 On", ""):
            with self.subTest(cmnd=cmnd):
                since = self.web.mark()
                got = self.cm(FRAME_ID, cmnd)
                self.assertEqual((got.status, got.json()), (200, {"Command": "Unknown"}))
                self.assertEqual(self.web.written(since), [])

    def test_an_unknown_board_or_state_is_an_error(self):
        self.assertEqual(self.cm("kitchen", "Power1 On").status, 404)
        unknown = self.cm(FRAME_ID, "Power3")
        self.assertEqual(unknown.status, 409)
        self.assertIn("not known yet", unknown.json()["error"])


class CrossSite(WebTest, unittest.TestCase):
    """No command from another site, no request through another name."""

    def setUp(self):
        super().setUp()
        self.web = self.daemon(boards=(FRAME_BOARD,))
        self.own = "http://%s:%d" % (LOOPBACK, self.web.port)

    def test_changes_from_another_site_are_refused_and_switch_nothing(self):
        cases = [  # headers
            {"Origin": "http://evil.example"},
            {"Origin": "null"},
            {"Origin": "http://%s:%d" % (LOOPBACK, self.web.port + 1)},
            {"Origin": "https://%s:%d" % (LOOPBACK, self.web.port)},
            {"Sec-Fetch-Site": "cross-site"},
            {"Sec-Fetch-Site": "same-site"},
            {"Sec-Fetch-Site": "cross-site", "Origin": self.own},
        ]
        for headers in cases:
            for method, path, body in (("POST", "/api/boards/%s/relays/1" % FRAME_ID, "on"),
                                       ("POST", "/api/boards/%s/all" % FRAME_ID, "on"),
                                       ("POST", "/api/boards/%s/relays/1/pulse?ms=5" % FRAME_ID, None),
                                       ("GET", "/tasmota/%s/cm?cmnd=Power1%%20On" % FRAME_ID, None)):
                with self.subTest(headers=headers, path=path):
                    since = self.web.mark()
                    answer = request(self.web, method, path, body, headers=headers)
                    self.assertEqual(answer.status, 403, answer.body)
                    self.assertTrue(answer.json()["error"].startswith("refused"))
                    self.assertEqual(self.web.written(since), [])

    def test_the_page_s_own_requests_are_taken(self):
        for headers in ({"Origin": self.own, "Sec-Fetch-Site": "same-origin"}, {"Sec-Fetch-Site": "none"}, {}):
            with self.subTest(headers=headers):
                since = self.web.mark()
                answer = request(self.web, "POST", "/api/boards/%s/relays/1" % FRAME_ID, "on", headers=headers)
                self.assertEqual(answer.status, 200)
                self.assertEqual(self.web.wait_frames(1, since), [frame(1, True)])

    def test_a_host_that_is_no_name_of_the_daemon_is_refused(self):
        for host in ("evil.example", "evil.example:%d" % self.web.port, "localhost.evil.example",
                     "127.0.0.1.evil.example", "rebind.127.0.0.1.nip.io", "127.0.0.1:x"):
            for method, path, body in (("GET", "/api/boards", None), ("GET", "/", None),
                                       ("GET", "/api/events", None),
                                       ("POST", "/api/boards/%s/relays/1" % FRAME_ID, "on")):
                with self.subTest(host=host, path=path):
                    since = self.web.mark()
                    answer = request(self.web, method, path, body, headers={"Host": host})
                    self.assertEqual(answer.status, 403)
                    self.assertIn("Host", answer.json()["error"])
                    self.assertEqual(self.web.written(since), [])
        for host in ("127.0.0.1:%d" % self.web.port, "localhost:%d" % self.web.port, "LOCALHOST", "[::1]:8080",
                     "double-host", "double-host:%d" % self.web.port, "127.1.2.3"):
            with self.subTest(host=host):
                self.assertEqual(request(self.web, "GET", "/api/boards", headers={"Host": host}).status, 200)

    def test_a_target_in_absolute_form_is_taken_by_its_own_host(self):
        # As a proxy sends it: the target's host is the one checked, the
        # Host header is ignored.
        own = "%s/api/boards" % self.own
        for target, host, status in ((own, "evil.example", 200),
                                     ("HTTP://%s:%d/api/boards" % (LOOPBACK, self.web.port), LOOPBACK, 200),
                                     ("http://evil.example/api/boards", LOOPBACK, 403),
                                     ("http://evil.example:%d/api/boards" % self.web.port, LOOPBACK, 403)):
            with self.subTest(target=target, host=host):
                self.assertEqual(request(self.web, "GET", target, headers={"Host": host}).status, status)
        since = self.web.mark()
        answer = request(self.web, "POST", "%s/api/boards/%s/relays/1" % (self.own, FRAME_ID), "on")
        self.assertEqual(answer.status, 200, answer.body)
        self.assertEqual(self.web.wait_frames(1, since), [frame(1, True)])

    def test_names_of_the_configuration_are_taken(self):
        web = self.daemon(boards=(FRAME_BOARD,), config_text="[http]\nlisten = 127.0.0.1:0\nnames = relays.lab, Bench\n")
        for host, status in (("relays.lab", 200), ("bench:80", 200), ("other.lab", 403)):
            with self.subTest(host=host):
                self.assertEqual(request(web, "GET", "/api/boards", headers={"Host": host}).status, status)


def make_users(folder, lines, mode=0o600, name="http.users"):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("".join(line + "\n" for line in lines))
    os.chmod(path, mode)
    return path


def hashed(password, kind="-6"):
    return subprocess.run(["openssl", "passwd", kind, "-stdin"], input=password, capture_output=True, text=True,
                          check=True).stdout.strip()


class Passwords(WebTest, unittest.TestCase):
    """A password file of crypt(3) hashes: every request needs a user; beyond
    loopback there is none without one."""

    def test_with_a_password_file_every_request_needs_a_user(self):
        users = make_users(self.folder, ["# the lab", "admin:" + hashed("s3cret pass"), "ops:" + hashed("other", "-5")])
        web = self.daemon(boards=(FRAME_BOARD,), config_text="[http]\nlisten = 127.0.0.1:0\nrequire_password = yes\n"
                          "password_file = %s\n" % users)
        self.assertTrue(any("with a password" in line for line in web.log()))
        for path in ("/", "/api/boards", "/api/events"):
            for auth in (None, ("admin", "wrong"), ("nobody", "s3cret pass"), ("admin", "s3cret pas"), ("admin", "")):
                with self.subTest(path=path, auth=auth):
                    answer = request(web, "GET", path, auth=auth)
                    self.assertEqual(answer.status, 401)
                    self.assertIn("Basic", answer.headers["WWW-Authenticate"])
        since = web.mark()
        self.assertEqual(request(web, "POST", "/api/boards/%s/relays/1" % FRAME_ID, "on", auth=("admin", "wrong")).status, 401)
        self.assertEqual(web.written(since), [])
        for auth in (("admin", "s3cret pass"), ("ops", "other")):
            with self.subTest(auth=auth):
                self.assertEqual(request(web, "GET", "/api/boards", auth=auth).status, 200)
                self.assertEqual(request(web, "POST", "/api/boards/%s/relays/1" % FRAME_ID, "on", auth=auth).status, 200)
        self.assertFalse(any("s3cret" in line for line in web.log()))

    def test_tasmota_s_user_and_password_parameters_are_taken(self):
        users = make_users(self.folder, ["admin:" + hashed("pw")])
        web = self.daemon(boards=(FRAME_BOARD,), args=["--http-password-file", users],
                          config_text="[http]\nrequire_password = true\n")
        cases = [  # query, status
            ("cmnd=Power1%20On", 401),
            ("cmnd=Power1%20On&user=admin&password=no", 401),
            ("cmnd=Power1%20On&user=admin", 401),
            ("cmnd=Power1%20On&user=admin&password=pw", 200),
        ]
        for query, status in cases:
            with self.subTest(query=query):
                since = web.mark()
                answer = request(web, "GET", "/tasmota/%s/cm?%s" % (FRAME_ID, query))
                self.assertEqual(answer.status, status)
                if status == 401:
                    self.assertEqual(answer.json(), {"WARNING": "Need user=<username>&password=<password>"})
                    self.assertEqual(web.written(since), [])
                else:
                    self.assertEqual(answer.json(), {"POWER1": "ON"})
        self.assertEqual(request(web, "GET", "/tasmota/%s/cm?cmnd=Power1" % FRAME_ID, auth=("admin", "pw")).json(),
                         {"POWER1": "ON"})

    def test_beyond_loopback_the_daemon_does_not_start_without_a_password_file(self):
        for listen in ("0.0.0.0:%d" % 8080, "[::]:8080"):
            with self.subTest(listen=listen):
                web = self.daemon(listen=listen, wait=False)
                self.assertEqual(web.exit_code(), 2)
                self.assertIn("is beyond loopback: the web face needs a password file there", "\n".join(web.log()))
                self.assertFalse(any("listening" in line for line in web.log()))

    def test_bad_password_files_are_refused_at_start(self):
        plain = make_users(self.folder, ["admin:" + hashed("pw"), "guest:plaintext"], name="plain.users")
        cases = [  # path, mode, message
            (plain, 0o600, plain + ":2: the password is no crypt(3) hash"),
            (make_users(self.folder, ["admin:" + hashed("pw")], 0o666, "open.users"), 0o666,
             "can be changed by other users"),
            (os.path.join(self.folder, "missing"), None, "cannot read"),
        ]
        for path, mode, message in cases:
            if mode is not None:
                os.chmod(path, mode)
            with self.subTest(path=path, mode=mode):
                web = self.daemon(args=["--http-password-file", path], wait=False)
                self.assertEqual(web.exit_code(), 2)
                log = "\n".join(web.log())
                self.assertIn(message, log)
                self.assertNotIn("plaintext", log)
            if mode == 0o666:
                os.chmod(path, 0o600)


class Tls(WebTest, unittest.TestCase):
    """HTTPS with a certificate and key made by openssl for the test."""

    def make_certificate(self):
        cert, key = os.path.join(self.folder, "cert.pem"), os.path.join(self.folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        os.chmod(key, 0o600)
        return cert, key

    def test_a_key_others_may_change_is_refused_and_one_they_may_read_warned_of(self):
        cert, key = self.make_certificate()
        os.chmod(key, 0o666)
        web = self.daemon(args=["--http-cert-file", cert, "--http-key-file", key], wait=False)
        self.assertEqual(web.exit_code(), 2)
        self.assertIn("--http-key-file: %s can be changed by other users: chmod go-w" % key, "\n".join(web.log()))
        os.chmod(key, 0o644)
        web = self.daemon(args=["--http-cert-file", cert, "--http-key-file", key])
        self.assertIn("relaydesk-mqtt: warning: %s is readable by other users: chmod o-r" % key, web.log())

    def test_the_api_over_tls(self):
        cert, key = self.make_certificate()
        web = self.daemon(boards=(FRAME_BOARD,), args=["--http-cert-file", cert, "--http-key-file", key])
        self.assertEqual(web.scheme, "https")
        context = ssl.create_default_context(cafile=cert)
        connection = web.connection(context)
        since = web.mark()
        answer = request(web, "POST", "/api/boards/%s/relays/1" % FRAME_ID, "on", connection=connection,
                         headers={"Origin": "https://127.0.0.1:%d" % web.port})
        self.assertEqual(answer.status, 200, answer.body)
        self.assertEqual(web.wait_frames(1, since), [frame(1, True)])
        refused = request(web, "POST", "/api/boards/%s/relays/1" % FRAME_ID, "on", connection=connection,
                          headers={"Origin": "http://127.0.0.1:%d" % web.port})
        self.assertEqual(refused.status, 403)
        connection.close()

    def test_a_certificate_without_its_key_is_refused(self):
        web = self.daemon(args=["--http-cert-file", os.path.join(self.folder, "c.pem")], wait=False)
        self.assertEqual(web.exit_code(), 2)
        self.assertIn("HTTPS needs both a certificate and its key", "\n".join(web.log()))


class Settings(WebTest, unittest.TestCase):
    """The web face's settings: refused with where they were given."""

    def test_bad_settings_are_refused_naming_their_place(self):
        cases = [  # args, config, message
            (["--no-mqtt"], "", "--no-mqtt: nothing left to serve: give --http ADDR:PORT too"),
            (["--http", "8080"], None, "--http: '8080' is no ADDR:PORT"),
            (["--http", "127.0.0.1:65536"], None, "--http: '127.0.0.1:65536' has no port from 0 to 65535"),
            (["--http", "example.org:80"], None, "ADDR is an IPv4 address, [IPv6 address] or localhost"),
            ([], "[http]\npassword_file = /x\n", ":2: [http] password_file: the web face is off"),
            ([], "[http]\nlisten = 127.0.0.1:0\nbogus = 1\n", ":3: [http] bogus: no such key"),
            ([], "[http]\nlisten = 127.0.0.1:0\nrequire_password = yes\n",
             ":3: [http] require_password: a password is required, and no password file is given"),
        ]
        for args, config, message in cases:
            with self.subTest(args=args, config=config):
                command_args = list(args)
                web = self.daemon(args=command_args, config_text=config, wait=False,
                                  http=config is None or "listen" in config)
                self.assertEqual(web.exit_code(), 2)
                self.assertIn(message, "\n".join(web.log()))

    def test_ipv6_loopback_is_loopback(self):
        import http.client
        import socket
        try:
            socket.create_server(("::1", 0), family=socket.AF_INET6).close()
        except OSError:
            self.skipTest("no IPv6 loopback here")
        web = self.daemon(boards=(FRAME_BOARD,), listen="[::1]:0")
        self.assertTrue(any("listening on http://[::1]:" in line for line in web.log()))
        connection = http.client.HTTPConnection("::1", web.port, timeout=WAIT)
        answer = request(web, "GET", "/api/boards/" + FRAME_ID, connection=connection)
        connection.close()
        self.assertEqual(answer.status, 200)

    def test_with_no_broker_given_the_web_face_runs_alone(self):
        for args in ([], ["--no-mqtt"]):
            with self.subTest(args=args):
                web = self.daemon(args=args)
                self.assertTrue(any(": no broker, boards 5131:2007 16c0:05df" in line for line in web.log()), web.log())
                self.assertFalse(any("connect" in line for line in web.log()), web.log())
                self.assertEqual(web.stop(), 0)

    def test_the_port_taken_is_said_and_a_port_in_use_is_a_failure(self):
        web = self.daemon()
        taken = self.daemon(listen="%s:%d" % (LOOPBACK, web.port), wait=False)
        self.assertEqual(taken.exit_code(), 1)
        self.assertIn("http: cannot listen on 127.0.0.1:%d" % web.port, "\n".join(taken.log()))


class BothFaces(WebTest, unittest.TestCase):
    """MQTT and HTTP on one daemon: one set of boards, and a command through
    either face seen on both."""

    def setUp(self):
        super().setUp()
        from mqtt_harness import Broker, Client
        self.broker = Broker(self.folder)
        self.broker.start()
        self.watcher = Client(self.broker)
        self.web = self.daemon(boards=(FRAME_BOARD,), broker=self.broker)
        self.assertEqual(self.watcher.wait("relaydesk/lab/status", "online"), "online")

    def tearDown(self):
        self.watcher.close()
        super().tearDown()
        self.broker.stop()

    def test_an_mqtt_command_is_an_event_and_an_http_command_is_published(self):
        stream = self.stream(self.web)
        stream.wait_count(1)
        base = "relaydesk/lab/" + FRAME_ID
        since = self.watcher.mark()
        self.watcher.publish(base + "/relay/2/set", "ON")
        self.assertEqual(self.watcher.wait(base + "/relay/2", since=since), "ON")
        event = stream.wait(lambda e: e["type"] == "command")
        self.assertEqual((event["id"], event["relay"], event["action"], event["ok"]), (FRAME_ID, 2, "on", True))
        self.assertTrue(request(self.web, "GET", "/api/boards/" + FRAME_ID).json()["states"][1])
        since = self.watcher.mark()
        request(self.web, "POST", "/api/boards/%s/relays/2" % FRAME_ID, "off")
        self.assertEqual(self.watcher.wait(base + "/relay/2", since=since), "OFF")
        boards = json.loads(self.watcher.wait("relaydesk/lab/boards"))
        self.assertEqual([b["id"] for b in boards], [b["id"] for b in request(self.web, "GET", "/api/boards").json()])

    def test_a_tasmota_style_mqtt_command_is_an_event(self):
        web = self.daemon(boards=(FRAME_BOARD,), broker=self.broker, args=["--style", "tasmota", "--bridge-id", "tas"])
        # The Tasmota style puts the bridge id in the board's id and topic.
        tid = "tas-" + FRAME_ID
        self.assertEqual(self.watcher.wait("tele/%s/LWT" % tid, "Online"), "Online")
        stream = self.stream(web)
        stream.wait_count(1)
        since = web.mark()
        self.watcher.publish("cmnd/%s/POWER3" % tid, "ON")
        event = stream.wait(lambda e: e["type"] == "command")
        self.assertEqual((event["id"], event["relay"], event["action"], event["ok"]), (tid, 3, "on", True))
        self.assertEqual(web.wait_frames(1, since), [frame(3, True)])


class DocsExamples(WebTest, unittest.TestCase):
    """docs/HTTP.md's console examples run against the daemon the document
    describes (one 16c0:05df board of two relays at port 1-3), in order,
    with their output compared."""

    def test_the_examples_print_what_the_document_says(self):
        with open(os.path.join(SOURCE_DIR, "docs", "HTTP.md"), encoding="utf-8") as f:
            text = f.read()
        examples = []
        for block in re.findall(r"```console\n(.*?)```", text, re.S):
            command = None
            for line in block.splitlines():
                if line.startswith("$ "):
                    command = [line[2:], []]
                    examples.append(command)
                elif command:
                    command[1].append(line)
        self.assertGreater(len(examples), 5)
        web = self.daemon(boards=(FEATURE_BOARD,))
        for command, expected in examples:
            with self.subTest(command=command):
                self.assertIn("http://127.0.0.1:8080/", command)
                args = shlex.split(command.replace("127.0.0.1:8080", "127.0.0.1:%d" % web.port))
                self.assertEqual(args[0], "curl")
                run = subprocess.run(args, capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(run.stdout.rstrip("\n").split("\n"), expected)


if __name__ == "__main__":
    unittest.main()
