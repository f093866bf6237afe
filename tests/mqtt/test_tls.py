"""Why a TLS connection fails, told by relaydesk-mqtt and relayctl --broker
against a real mosquitto on loopback (a CA the client does not have, a
certificate for another host, a plain listener behind mqtts://), and the
files they read at start: a TLS file that is not there, a password or key
file others may read or change, a configuration file others may change."""

import os
import subprocess
import unittest

from mqtt_harness import BOARD, DAEMON, LOOPBACK, WAIT, BrokerTest, Broker, free_port, wait_until
from test_fleet import openssl

RELAYCTL = os.environ.get("RELAYCTL", "")


def make_tls_files(folder):
    """Two CAs (the broker's and one that signed nothing of it), broker
    certificates for 127.0.0.1 and for other.example, and a client
    certificate with its key."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for ca in ("ca", "stranger"):
        openssl("req", "-x509", *ec, "-keyout", "%s/%s.key" % (folder, ca), "-out", "%s/%s.crt" % (folder, ca),
                "-days", "2", "-subj", "/CN=relaydesk %s" % ca)
    for name, cn, names in (("broker", LOOPBACK, "IP:127.0.0.1"),
                            ("other", "other.example", "DNS:other.example,DNS:www.other.example"),
                            ("client", "relaydesk", "DNS:relaydesk")):
        ext = "%s/%s.ext" % (folder, name)
        with open(ext, "w") as f:
            f.write("subjectAltName=%s\n" % names)
        openssl("req", *ec, "-keyout", "%s/%s.key" % (folder, name), "-out", "%s/%s.csr" % (folder, name),
                "-subj", "/CN=" + cn)
        openssl("x509", "-req", "-in", "%s/%s.csr" % (folder, name), "-CA", folder + "/ca.crt",
                "-CAkey", folder + "/ca.key", "-CAcreateserial", "-out", "%s/%s.crt" % (folder, name),
                "-days", "2", "-extfile", ext)


class TlsTest(BrokerTest):
    """One mosquitto with its plain listener (the harness's) and two TLS
    ones: with a certificate for 127.0.0.1 (self.good) and with one for
    other.example (self.other), both signed by the test's CA."""

    def make_broker(self):
        f = self.folder
        make_tls_files(f)
        self.good_port, self.other_port = free_port(), free_port()
        extra = ""
        for port, cert in ((self.good_port, "broker"), (self.other_port, "other")):
            extra += ("listener %d %s\ncafile %s/ca.crt\ncertfile %s/%s.crt\nkeyfile %s/%s.key\n"
                      % (port, LOOPBACK, f, f, cert, f, cert))
        return Broker(f, extra=extra)

    def setUp(self):
        super().setUp()
        self.good = "mqtts://%s:%d" % (LOOPBACK, self.good_port)
        self.other = "mqtts://%s:%d" % (LOOPBACK, self.other_port)
        self.plain_as_tls = "mqtts://%s:%d" % (LOOPBACK, self.broker.port)

    def path(self, name):
        return os.path.join(self.folder, name)

    def relayctl(self, url, *args):
        done = subprocess.run([RELAYCTL, "--broker", url, "--timeout", "3", "list"] + list(args),
                              capture_output=True, text=True, timeout=20)
        return done.returncode, done.stdout, done.stderr

    def program(self, *args):
        """The real relaydesk-mqtt that ends at start: its exit code and error."""
        done = subprocess.run([DAEMON] + list(args), capture_output=True, text=True, timeout=WAIT)
        return done.returncode, done.stderr


class TlsFailures(TlsTest, unittest.TestCase):
    """Each failure of the TLS handshake with its reason, from both programs;
    none falls back to plain text."""

    def cases(self):
        return [  # what, broker URL, CA file, reason
            ("a CA the client does not have", self.good, self.path("stranger.crt"),
             "certificate not trusted (unknown CA): the broker's certificate is issued by CN=relaydesk ca"),
            ("a certificate for another host", self.other, self.path("ca.crt"),
             "certificate is for other.example, www.other.example, not 127.0.0.1"),
            ("a plain listener behind mqtts://", self.plain_as_tls, self.path("ca.crt"),
             "the broker does not speak TLS"),
            # libmosquitto would try the handshake again at every turn, in a
            # busy loop, until the attempt's time ran out.
            ("a TLS port no one listens on", "mqtts://%s:%d" % (LOOPBACK, free_port()), self.path("ca.crt"),
             "Connection refused"),
        ]

    def test_relayctl_tells_why_and_exits_1(self):
        for what, url, ca, reason in self.cases():
            with self.subTest(what):
                code, out, err = self.relayctl(url, "--ca-file", ca)
                self.assertEqual(code, 1, err)
                self.assertEqual(out, "")
                self.assertIn("relayctl: %s: cannot connect: %s" % (url, reason), err)
                self.assertNotIn("A TLS error occurred", err)

    def test_the_daemon_logs_why_and_keeps_trying(self):
        watcher = self.client()  # on the plain listener
        for what, url, ca, reason in self.cases():
            with self.subTest(what):
                daemon = self.bridge(boards=[BOARD], broker_urls=[url], args=["--ca-file", ca])
                line = "relaydesk-mqtt: cannot connect: %s: %s" % (url, reason)
                self.assertTrue(daemon.wait_log(line), daemon.log())
                self.assertIsNone(daemon.process.poll(), "the daemon ended")
                self.assertFalse(any("connected to" in l for l in daemon.log()), daemon.log())
        # Not a word reached the broker in plain text: no bridge came online
        # on its plain listener, whatever it was given as mqtts://.
        self.assertIsNone(watcher.wait("relaydesk/lab/status", timeout=0.5))

    def test_the_right_ca_and_host_connect(self):
        code, _, err = self.relayctl(self.good, "--ca-file", self.path("ca.crt"))
        self.assertEqual((code, err), (0, ""))

    def test_a_missing_ca_file_exits_2_at_start_and_sends_nothing(self):
        missing = self.path("missing.crt")
        code, out, err = self.relayctl(self.good, "--ca-file", missing)
        self.assertEqual(code, 2, err)
        self.assertEqual(err, "relayctl: --ca-file: cannot read %s: No such file or directory; nothing was sent\n"
                         % missing)
        code, err = self.program("--broker", self.good, "--ca-file", missing)
        self.assertEqual(code, 2, err)
        self.assertEqual(err, "relaydesk-mqtt: ca_file: cannot read %s: No such file or directory\n" % missing)
        # The same for the client's certificate and key in the configuration.
        config = self.path("missing.conf")
        with open(config, "w") as f:
            f.write("[mqtt]\nbroker = %s\ncert_file = %s\nkey_file = %s\n"
                    % (self.good, self.path("client.crt"), self.path("gone.key")))
        os.chmod(config, 0o600)
        code, err = self.program("--config", config)
        self.assertEqual(code, 2, err)
        self.assertIn("key_file: cannot read %s: No such file or directory" % self.path("gone.key"), err)


class CredentialFiles(TlsTest, unittest.TestCase):
    """A password or key file others may read is warned of once; one others
    may change is refused at start (exit 2, nothing sent); a configuration
    file others may change is warned of."""

    def secret(self, name, mode, text="pa55\n"):
        path = self.path(name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def test_a_secret_others_may_read_is_warned_of_and_used(self):
        for mode in (0o644, 0o604):
            with self.subTest(mode=oct(mode)):
                password = self.secret("pw-%o" % mode, mode)
                code, _, err = self.relayctl(self.broker.url, "--username", "relay", "--password-file", password)
                self.assertEqual(code, 0, err)
                self.assertEqual(err, "relayctl: warning: %s is readable by other users: chmod o-r\n" % password)
                daemon = self.bridge(boards=[BOARD], args=["--username", "relay", "--password-file", password])
                warning = "relaydesk-mqtt: warning: %s is readable by other users: chmod o-r" % password
                self.assertTrue(daemon.wait_log("connected to"), daemon.log())
                self.assertEqual(sum(warning == line for line in daemon.log()), 1, daemon.log())
                daemon.stop()
        key = self.secret("open.key", 0o644, open(self.path("client.key")).read())
        code, _, err = self.relayctl(self.good, "--ca-file", self.path("ca.crt"), "--cert-file",
                                     self.path("client.crt"), "--key-file", key)
        self.assertEqual(code, 0, err)
        self.assertEqual(err, "relayctl: warning: %s is readable by other users: chmod o-r\n" % key)

    def test_a_secret_its_group_may_read_is_fine(self):
        password = self.secret("pw-0640", 0o640)
        code, _, err = self.relayctl(self.broker.url, "--username", "relay", "--password-file", password)
        self.assertEqual((code, err), (0, ""))

    def test_a_secret_others_may_change_is_refused(self):
        for mode in (0o664, 0o666, 0o602, 0o620):
            with self.subTest(mode=oct(mode)):
                password = self.secret("pw-%o" % mode, mode)
                refusal = "--password-file: %s can be changed by other users: chmod go-w" % password
                code, out, err = self.relayctl(self.broker.url, "--username", "relay", "--password-file", password)
                self.assertEqual((code, out), (2, ""))
                self.assertEqual(err, "relayctl: %s; nothing was sent\n" % refusal)
                code, err = self.program("--broker", self.broker.url, "--username", "relay",
                                         "--password-file", password)
                self.assertEqual(code, 2, err)
                self.assertEqual(err, "relaydesk-mqtt: password_file: %s can be changed by other users:"
                                 " chmod go-w\n" % password)
        key = self.secret("shared.key", 0o666, open(self.path("client.key")).read())
        args = ["--ca-file", self.path("ca.crt"), "--cert-file", self.path("client.crt"), "--key-file", key]
        code, _, err = self.relayctl(self.good, *args)
        self.assertEqual(code, 2, err)
        self.assertIn("--key-file: %s can be changed by other users" % key, err)
        code, err = self.program("--broker", self.good, *args)
        self.assertEqual(code, 2, err)
        self.assertIn("key_file: %s can be changed by other users" % key, err)
        # A link counts as the file it leads to.
        link = self.path("link.key")
        os.symlink(key, link)
        code, _, err = self.relayctl(self.good, *(args[:-1] + [link]))
        self.assertEqual(code, 2, err)
        self.assertIn("--key-file: %s can be changed by other users" % link, err)

    def test_a_configuration_others_may_change_is_warned_of(self):
        config = self.path("open.conf")
        with open(config, "w") as f:
            f.write("[mqtt]\nbroker = %s\n" % self.broker.url)
        os.chmod(config, 0o666)
        daemon = self.bridge(boards=[BOARD], broker_urls=[], args=["--config", config])
        self.assertTrue(daemon.wait_log("connected to"), daemon.log())
        warning = "relaydesk-mqtt: warning: %s can be changed by other users: chmod go-w" % config
        self.assertEqual(sum(warning == line for line in daemon.log()), 1, daemon.log())


if __name__ == "__main__":
    unittest.main()
