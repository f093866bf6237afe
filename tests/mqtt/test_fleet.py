"""relaydesk-mqtt in a fleet: a site broker bridged to a central one, and a
broker that grants each host only its own topics (TLS client certificates,
the example access control of mqtt/dist)."""

import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from mqtt_harness import BOARD, BOARD_ID as ID, Broker, Bridge, Client, LOOPBACK, LoopbackServer, WAIT, frame, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
DIST = os.path.join(HERE, "..", "..", "mqtt", "dist")


class LinkProxy(LoopbackServer):
    """A TCP proxy on loopback between a site broker's bridge and the central
    broker. cut() drops every connection through it and, until restore(),
    takes each new one only to close it at once: the link is gone while both
    brokers, their sessions and the daemon stay as they are."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.is_cut = False
        self.links = 0  # connections passed on to the centre
        self.refused = 0  # connections closed at once while cut
        super().__init__()

    def serve(self, conn):
        with self.lock:
            if self.is_cut or self.closed.is_set():
                self.refused += 1
                conn.close()
                return
        try:
            upstream = socket.create_connection((LOOPBACK, self.target_port), timeout=WAIT)
        except OSError:
            conn.close()
            return
        with self.lock:
            self.links += 1
        self.pipe(conn, upstream)

    def cut(self):
        with self.lock:
            self.is_cut = True
        self.drop()

    def restore(self):
        with self.lock:
            self.is_cut = False

    def stop(self):
        self.close()


class FleetTest(unittest.TestCase):
    """Folders, and everything started stopped at the end."""

    def setUp(self):
        self._folder = tempfile.TemporaryDirectory(prefix="relaydesk-fleet-")
        self.folder = self._folder.name
        # Cleanups, unlike tearDown, run when setUp fails too; last in,
        # first out, the folder last.
        self.addCleanup(self._folder.cleanup)

    def stop_at_end(self, stop):
        def quietly():
            try:
                stop()
            except Exception:  # everything else is still stopped
                pass
        self.addCleanup(quietly)

    def subfolder(self, name):
        path = os.path.join(self.folder, name)
        os.mkdir(path)
        return path

    def broker(self, name, **kwargs):
        broker = Broker(self.subfolder(name), **kwargs)
        broker.start()
        self.stop_at_end(broker.stop)
        return broker

    def bridge(self, broker, **kwargs):
        bridge = Bridge(broker, **kwargs)
        self.stop_at_end(lambda: bridge.stop(signal.SIGKILL))
        return bridge

    def client(self, broker, **kwargs):
        client = Client(broker, **kwargs)
        self.stop_at_end(client.close)
        return client


class SiteBridgedToCentre(FleetTest):
    """A daemon on a site broker, joined to a central broker by mosquitto's
    own bridge through a link the test can cut: commands from the centre
    reach the board, its echoes come back, and QoS-1 commands published on
    the centre while the link is down arrive once each when it is back.

    The link is cut between the brokers (a proxy), not by stopping one:
    both brokers keep running with their sessions, so what is proved is the
    bridge's own queueing (its persistent session on the centre, cleansession
    false, a fixed remote client id), not a broker's persistence on disk."""

    CONNECTION = "centre"
    # mosquitto names its notification topic after this.
    REMOTE_ID = "relaydesk-site-a"

    def setUp(self):
        super().setUp()
        self.centre = self.broker("centre")
        self.proxy = LinkProxy(self.centre.port)
        self.stop_at_end(self.proxy.stop)
        bridge_conf = "\n".join([
            "connection %s" % self.CONNECTION,
            "address %s:%d" % (LOOPBACK, self.proxy.port),
            "topic relaydesk/# both 1",
            # The centre keeps the site's subscription and the QoS-1
            # messages for it while the link is down, for this client id.
            "cleansession false",
            "remote_clientid %s" % self.REMOTE_ID,
            "local_clientid relaydesk-site-a-bridge",
            "restart_timeout 1 1",
            "keepalive_interval 5",
            "notifications true",
            "",
        ])
        self.site = self.broker("site", extra=bridge_conf)
        self.site_watch = self.client(self.site, topics=["$SYS/broker/connection/%s/state" % self.REMOTE_ID])
        self.assertTrue(self.link_is("1"), "the bridge did not connect")
        self.operator = self.client(self.centre, topics=["relaydesk/#"])
        self.daemon = self.bridge(self.site, boards=[BOARD], bridge_id="site-a")
        self.base = "relaydesk/site-a/" + ID
        self.assertEqual(self.operator.wait("relaydesk/site-a/status", "online"), "online",
                         "the bridge's status did not reach the centre")

    def link_is(self, state, timeout=WAIT):
        topic = "$SYS/broker/connection/%s/state" % self.REMOTE_ID
        return wait_until(lambda: self.site_watch.last(topic) == state, timeout)

    def test_commands_from_the_centre_reach_the_board_and_echo_back(self):
        frames = self.daemon.mark()
        since = self.operator.mark()
        for relay in (1, 2):
            self.operator.publish("%s/relay/%d/set" % (self.base, relay), "ON", qos=1)
        self.assertEqual(self.daemon.wait_frames(2, frames), [frame(1, True), frame(2, True)])
        for relay in (1, 2):
            self.assertEqual(self.operator.wait("%s/relay/%d" % (self.base, relay), "ON", since=since), "ON")
        # A command for no board of the site: its error comes back as well.
        self.operator.publish("relaydesk/site-a/p-9/relay/1/set", "ON", qos=1)
        self.assertIn("no board", json.loads(self.operator.wait("relaydesk/site-a/p-9/result", since=since)
                                             or "{}").get("error", ""))

    def test_commands_queued_while_the_link_is_cut_arrive_once(self):
        self.proxy.cut()
        self.assertTrue(self.link_is("0"), "the site did not see the link go")
        frames = self.daemon.mark()
        since = self.operator.mark()
        relays = range(1, 9)
        for relay in relays:
            info = self.operator.publish("%s/relay/%d/set" % (self.base, relay), "ON", qos=1)
            self.assertTrue(info.is_published(), "the centre did not take the command")
        # The site's bridge keeps trying (restart_timeout: every 2 s or so)
        # and is refused.
        self.assertTrue(wait_until(lambda: self.proxy.refused >= 1, timeout=WAIT))
        self.assertEqual(self.daemon.written(frames), [], "a command crossed a cut link")
        links = self.proxy.links
        self.proxy.restore()
        self.assertTrue(self.link_is("1", timeout=2 * WAIT), "the bridge did not come back")
        expected = [frame(relay, True) for relay in relays]
        self.assertEqual(self.daemon.wait_frames(len(expected), frames, timeout=2 * WAIT), expected)
        for relay in relays:
            self.assertEqual(self.operator.wait("%s/relay/%d" % (self.base, relay), "ON", since=since), "ON",
                             "relay %d's echo did not reach the centre" % relay)
        # Whatever the link redelivers later (a duplicate of a command the
        # site had taken) would show up here.
        time.sleep(1.0)
        self.assertEqual(self.daemon.written(frames), expected, "a command was applied twice")
        self.assertEqual(self.proxy.links, links + 1, "the link was not up once")

    def test_an_echo_made_while_the_link_is_cut_reaches_the_centre_after(self):
        self.proxy.cut()
        self.assertTrue(self.link_is("0"))
        since = self.operator.mark()
        local = self.client(self.site, topics=[self.base + "/relay/3"])
        frames = self.daemon.mark()
        local.publish(self.base + "/relay/3/set", "ON", qos=1)
        self.assertEqual(self.daemon.wait_frames(1, frames), [frame(3, True)])
        self.assertEqual(local.wait(self.base + "/relay/3", "ON"), "ON")
        self.assertIsNone(self.operator.wait(self.base + "/relay/3", since=since, timeout=0.5))
        self.proxy.restore()
        self.assertTrue(self.link_is("1", timeout=2 * WAIT))
        self.assertEqual(self.operator.wait(self.base + "/relay/3", "ON", since=since, timeout=2 * WAIT), "ON")
        # The command itself went to the centre too, and did not come back
        # through the bridge to be applied a second time.
        time.sleep(1.0)
        self.assertEqual(self.daemon.written(frames), [frame(3, True)])


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, capture_output=True, timeout=30)


def make_certificates(folder, clients):
    """A CA, a broker certificate for localhost and 127.0.0.1, and one client
    certificate per name (CN=name), as docs/FLEET.md makes them."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", folder + "/ca.key", "-out", folder + "/ca.crt", "-days", "2",
            "-subj", "/CN=relaydesk fleet test CA")
    ext = folder + "/broker.ext"
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    for name, extfile in [("broker", ext)] + [(c, None) for c in clients]:
        cn = "localhost" if name == "broker" else name
        openssl("req", *ec, "-keyout", "%s/%s.key" % (folder, name), "-out", "%s/%s.csr" % (folder, name),
                "-subj", "/CN=" + cn)
        sign = ["x509", "-req", "-in", "%s/%s.csr" % (folder, name), "-CA", folder + "/ca.crt",
                "-CAkey", folder + "/ca.key", "-CAcreateserial", "-out", "%s/%s.crt" % (folder, name),
                "-days", "2"]
        openssl(*(sign + (["-extfile", extfile] if extfile else [])))


def fleet_broker_conf(certs):
    """The example listener of mqtt/dist/fleet-mosquitto.conf with the test's
    paths (the test's broker writes its own loopback listener before it), and
    the example access control as it is shipped."""
    lines = []
    with open(os.path.join(DIST, "fleet-mosquitto.conf")) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#") or line.split()[0] in ("listener", "allow_anonymous"):
                continue
            if line.startswith("acl_file "):
                line = "acl_file " + os.path.join(DIST, "fleet-acl.conf")
            line = line.replace("/etc/mosquitto/certs/", certs + "/")
            lines.append(line)
    return "\n".join(lines) + "\n"


def site_bridge_conf(certs, port):
    """The example bridge of mqtt/dist/fleet-site-bridge.conf, to the
    centre on loopback, with the test's certificates."""
    lines = []
    with open(os.path.join(DIST, "fleet-site-bridge.conf")) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("address "):
                line = "address %s:%d" % (LOOPBACK, port)
            lines.append(line.replace("/etc/mosquitto/certs/", certs + "/"))
    return "\n".join(lines) + "\n"


class FleetAccessControl(FleetTest):
    """The example broker of a fleet: TLS with a client certificate per host
    (its CN the host's bridge id), each host's daemon granted only its own
    topics and the discovery of its own boards, an operator who may command
    every board."""

    def setUp(self):
        super().setUp()
        self.certs = self.subfolder("certs")
        make_certificates(self.certs, ["host-a", "host-b", "operator", "site-a", "homeassistant"])
        self.mqtts = self.broker("broker", extra=fleet_broker_conf(self.certs), allow_anonymous=False)
        self.url = "mqtts://%s:%d" % (LOOPBACK, self.mqtts.port)
        self.operator = self.client(self.mqtts, topics=["relaydesk/#", "homeassistant/#"],
                                    setup=self.tls("operator"))

    def tls(self, name):
        def setup(client):
            client.tls_set(ca_certs=self.certs + "/ca.crt", certfile="%s/%s.crt" % (self.certs, name),
                           keyfile="%s/%s.key" % (self.certs, name))
        return setup

    def daemon(self, cert, bridge_id, boards=(BOARD,)):
        args = ["--ca-file", self.certs + "/ca.crt", "--cert-file", "%s/%s.crt" % (self.certs, cert),
                "--key-file", "%s/%s.key" % (self.certs, cert), "--keepalive", "5"]
        return self.bridge(self.mqtts, boards=list(boards), bridge_id=bridge_id, broker_urls=[self.url],
                           args=args)

    def online(self, bridge_id):
        self.assertEqual(self.operator.wait("relaydesk/%s/status" % bridge_id, "online"), "online")
        self.assertEqual(self.operator.wait("relaydesk/%s/%s/availability" % (bridge_id, ID), "online"),
                         "online")

    def test_a_daemon_with_its_own_id_serves_its_boards(self):
        daemon = self.daemon("host-a", "host-a")
        self.online("host-a")
        base = "relaydesk/host-a/" + ID
        # Its discovery under the node id the access control grants it.
        config = self.operator.wait("homeassistant/device/host-a/relaydesk_host-a_%s/config" % ID)
        self.assertIsNotNone(config, "no discovery")
        self.assertEqual(json.loads(config)["device"]["identifiers"], ["relaydesk_host-a_" + ID])
        frames = daemon.mark()
        since = self.operator.mark()
        self.operator.publish(base + "/relay/5/set", "ON")
        self.assertEqual(daemon.wait_frames(1, frames), [frame(5, True)])
        self.assertEqual(self.operator.wait(base + "/relay/5", "ON", since=since), "ON")
        self.assertFalse(any("refused" in line for line in daemon.log()), daemon.log())
        self.assertEqual(daemon.stop(), 0)
        self.assertEqual(self.operator.wait("relaydesk/host-a/status", "offline"), "offline")

    def cpu_seconds(self, daemon):
        with open("/proc/%d/stat" % daemon.process.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def test_a_daemon_given_another_hosts_id_is_refused_and_says_so(self):
        # host-b's own daemon was there and stopped cleanly: offline.
        real = self.daemon("host-b", "host-b")
        self.online("host-b")
        self.assertEqual(real.stop(), 0)
        self.assertEqual(self.operator.wait("relaydesk/host-b/status", "offline"), "offline")
        # A command for host-b waits in its session on the broker.
        self.operator.publish("relaydesk/host-b/%s/relay/1/set" % ID, "ON")
        # host-a's machine is given host-b's id: it takes that session over,
        # but not the command, which it may not read.
        impostor = self.daemon("host-a", "host-b")
        self.assertTrue(impostor.wait_log("session kept"), impostor.log())
        refused = ("relaydesk-mqtt: the broker refused a message on relaydesk/host-b/status: Not authorized"
                   " (the broker's access control does not let this client publish there)")
        self.assertTrue(impostor.wait_log(refused), impostor.log())
        board = ("relaydesk-mqtt: board %s: the broker refused a message on relaydesk/host-b/%s/availability:"
                 " Not authorized" % (ID, ID))
        self.assertTrue(impostor.wait_log(board), impostor.log())
        # Commands for host-b do not reach a client the broker does not let
        # read there.
        self.operator.publish("relaydesk/host-b/%s/relay/2/set" % ID, "ON")
        time.sleep(2.0)
        self.assertEqual(impostor.written(), [])
        self.assertEqual(self.operator.last("relaydesk/host-b/status"), "offline")
        self.assertIsNone(impostor.process.poll(), "the refused daemon ended")
        log = impostor.log()
        # Told once a connection, not once a message: the bridge's
        # connection and its board's, one line each, however much was
        # refused; no reconnecting, as the connections stay up.
        self.assertEqual(sum("refused" in line for line in log), 2, log)
        self.assertEqual(sum("connected to" in line for line in log), 1, log)
        self.assertLess(self.cpu_seconds(impostor), 1.0, "the refused daemon spins")
        # Killed, its wills (host-b offline, its board offline) are not
        # published either, and nothing of host-b's was changed.
        impostor.stop(signal.SIGKILL)
        time.sleep(1.0)
        self.assertEqual(self.operator.last("relaydesk/host-b/status"), "offline")
        for relay in (1, 2):
            self.assertEqual(self.operator.on("relaydesk/host-b/%s/relay/%d" % (ID, relay)), [])

    def test_two_daemons_with_one_id_take_turns_ever_more_slowly(self):
        # The client id comes from the bridge id, and no ACL of the broker
        # binds client ids to users: the impostor takes host-b's connection
        # over (mosquitto closes the older one, with no DISCONNECT to say
        # why), and host-b takes it back. A connection that breaks soon after
        # it came up is tried again after a wait that doubles each time, so
        # that neither tries and logs it every second.
        real = self.daemon("host-b", "host-b")
        self.online("host-b")
        impostor = self.daemon("host-a", "host-b")
        # Each says how long it waits before its next attempt: 2 s, then
        # 4 s; with a second between attempts for ever, they would take the
        # connection from each other every second and never say 4.
        pattern = re.compile(r"the next attempt in (\d+) s")

        def waits(daemon):
            return [int(m.group(1)) for line in daemon.log() for m in [pattern.search(line)] if m]

        self.assertTrue(wait_until(lambda: any(4 in waits(d) for d in (real, impostor)), timeout=2 * WAIT),
                        ("timed out waiting for a wait of 4 s", real.log(), impostor.log()))
        for daemon in (real, impostor):
            log = daemon.log()
            self.assertEqual(waits(daemon), sorted(waits(daemon)), log)
            self.assertTrue(all(w in (2, 4, 8, 16, 32, 60) for w in waits(daemon)), log)
            self.assertIsNone(daemon.process.poll())
            self.assertLess(self.cpu_seconds(daemon), 1.0, "the daemon spins")

    def test_a_site_broker_bridged_in_with_its_own_certificate(self):
        # The example site bridge, with this broker as the centre; a daemon
        # on the site broker (no TLS there).
        site = self.broker("site", extra=site_bridge_conf(self.certs, self.mqtts.port))
        state = "$SYS/broker/connection/relaydesk-site-a/state"
        watch = self.client(site, topics=[state])
        self.assertTrue(wait_until(lambda: watch.last(state) == "1", timeout=2 * WAIT), "no link to the centre")
        daemon = self.bridge(site, boards=[BOARD], bridge_id="host-c")
        self.online("host-c")
        discovery = "homeassistant/device/host-c/relaydesk_host-c_%s/config" % ID
        self.assertIsNotNone(self.operator.wait(discovery), "the site's discovery did not reach the centre")
        frames = daemon.mark()
        since = self.operator.mark()
        self.operator.publish("relaydesk/host-c/%s/relay/9/set" % ID, "ON")
        self.assertEqual(daemon.wait_frames(1, frames), [frame(9, True)])
        self.assertEqual(self.operator.wait("relaydesk/host-c/%s/relay/9" % ID, "ON", since=since), "ON")
        # Home Assistant at the centre announces itself: the site's daemon
        # hears it and sends its discovery again.
        home = self.client(self.mqtts, topics=None, setup=self.tls("homeassistant"))
        home.publish("homeassistant/status", "online")
        self.assertIsNotNone(self.operator.wait(discovery, since=since, timeout=2 * WAIT),
                             "no discovery after Home Assistant's announcement")

    def test_a_host_cannot_command_another_hosts_boards(self):
        a = self.daemon("host-a", "host-a")
        b = self.daemon("host-b", "host-b")
        self.online("host-a")
        self.online("host-b")
        host_a = self.client(self.mqtts, topics=None, setup=self.tls("host-a"))
        b_frames = b.mark()
        host_a.publish("relaydesk/host-b/%s/relay/1/set" % ID, "ON")
        time.sleep(1.0)
        self.assertEqual(b.written(b_frames), [], "host-a switched a relay of host-b")
        self.assertNotEqual(self.operator.last("relaydesk/host-b/%s/relay/1" % ID), "ON")
        a_frames = a.mark()
        host_a.publish("relaydesk/host-a/%s/relay/1/set" % ID, "ON")
        self.assertEqual(a.wait_frames(1, a_frames), [frame(1, True)])


DYNSEC = "/usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so"


@unittest.skipUnless(os.path.exists(DYNSEC), "no dynamic security plugin")
class PluginAccessControl(FleetTest):
    """Mosquitto's acl_file grants every subscription and holds back only
    the messages a client may not read; its dynamic security plugin refuses
    the subscription itself (SUBACK 0x87). A bridge let in under its own
    topics only, with no right to Home Assistant's: both refusals are told,
    once, and its boards are served."""

    def setUp(self):
        super().setUp()
        folder = self.subfolder("dynsec")
        config = {
            "defaultACLAccess": {"publishClientSend": False, "publishClientReceive": True,
                                 "subscribe": False, "unsubscribe": True},
            "clients": [],
            "groups": [{"groupname": "anonymous", "roles": [{"rolename": "lab"}]}],
            "roles": [{"rolename": "lab", "acls": [
                {"acltype": "publishClientSend", "topic": "relaydesk/lab/#", "allow": True},
                {"acltype": "subscribePattern", "topic": "relaydesk/lab/#", "allow": True},
            ]}],
            "anonymousGroup": "anonymous",
        }
        with open(os.path.join(folder, "dynsec.json"), "w") as f:
            json.dump(config, f)
        self.plain = self.broker("broker", extra="plugin %s\nplugin_opt_config_file %s/dynsec.json\n"
                                 % (DYNSEC, folder))

    def test_a_refused_subscription_and_a_refused_message_are_told_once(self):
        watcher = self.client(self.plain, topics=["relaydesk/lab/#"])
        daemon = self.bridge(self.plain, boards=[BOARD], bridge_id="lab")
        self.assertEqual(watcher.wait("relaydesk/lab/status", "online"), "online")
        subscribe = ("relaydesk-mqtt: the broker refused the subscription to homeassistant/status: Not authorized"
                     " (the broker's access control does not let this client read there)")
        self.assertTrue(daemon.wait_log(subscribe), daemon.log())
        publish = ("relaydesk-mqtt: the broker refused a message on homeassistant/device/lab/relaydesk_lab_%s/config:"
                   " Not authorized (the broker's access control does not let this client publish there)" % ID)
        self.assertTrue(daemon.wait_log(publish), daemon.log())
        frames = daemon.mark()
        watcher.publish("relaydesk/lab/%s/relay/7/set" % ID, "ON")
        self.assertEqual(daemon.wait_frames(1, frames), [frame(7, True)])
        self.assertEqual(watcher.wait("relaydesk/lab/%s/relay/7" % ID, "ON"), "ON")
        self.assertEqual(sum("refused" in line for line in daemon.log()), 2, daemon.log())


if __name__ == "__main__":
    unittest.main()
