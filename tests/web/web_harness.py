"""The real relaydesk-mqtt on the HID and monitor doubles with its web face
on a free loopback port and no broker, and headless Chromium driven by
Selenium against it, for the page's tests and its benchmark.

Every wait ends when what it waits for is there; WAIT only guards against a
hang. Every process started here is stopped here."""

import os
import shutil
import signal
import sys
import tempfile
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mqtt"))

from mqtt_harness import LOOPBACK, WAIT, Bridge, BridgeRecords, free_port, wait_until  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


def _program(variable, *names):
    """The program a variable names, else the first of names on PATH."""
    given = os.environ.get(variable, "")
    if given and not given.endswith("-NOTFOUND"):
        return given
    for name in names:
        found = shutil.which(name) or (os.path.exists("/usr/bin/" + name) and "/usr/bin/" + name)
        if found:
            return found
    raise RuntimeError("%s not found: install Debian's chromium and chromium-driver "
                       "(scripts/deps.sh test) or set %s" % (names[0], variable))


class WebDaemon(BridgeRecords):
    """relaydesk-mqtt on the doubles with --http on port and --no-mqtt, its
    frames and log kept (mqtt_harness.Bridge); start() again after stop()
    serves on the same port, as a restarted daemon does."""

    def __init__(self, boards, port=None, args=()):
        self.boards = list(boards)
        self.port = port or free_port()
        self.args = list(args)
        self.bridge = None
        self._stopped_logs = []

    @property
    def url(self):
        return "http://%s:%d/" % (LOOPBACK, self.port)

    def start(self):
        self.bridge = Bridge(None, boards=self.boards, bridge_id=None, broker_urls=[],
                             args=["--http", "%s:%d" % (LOOPBACK, self.port), "--no-mqtt"] + self.args)
        if not wait_until(self._serving):
            log = "\n".join(self.bridge.log())
            self.stop()
            raise RuntimeError("the daemon's web face did not start:\n" + log)
        return self

    def _serving(self):
        if self.bridge.process.poll() is not None:
            raise RuntimeError("the daemon ended:\n" + "\n".join(self.bridge.log()))
        try:
            with urllib.request.urlopen(self.url + "api/boards", timeout=2) as answer:
                return answer.status == 200
        except (OSError, urllib.error.URLError):
            return False

    def stop(self, sig=signal.SIGTERM):
        if self.bridge:
            self.bridge.stop(sig)
            self._stopped_logs += self.bridge.log()
            self.bridge = None

    def sanitizer_reports(self):
        """The lines of a sanitizer's report in the log of every process
        started so far (a build with RELAYDESK_SANITIZE), once stopped."""
        return [line for line in self._stopped_logs if "Sanitizer" in line or "runtime error:" in line]


def chromium_options(folder, languages="en-US,en", width=1280, height=900, scheme=None):
    """Headless Chromium as the project starts it: its own empty profile
    under folder, nothing fetched from outside, the sandbox off only for
    root (which Chromium refuses to run sandboxed)."""
    options = webdriver.ChromeOptions()
    options.binary_location = _program("CHROMIUM", "chromium", "chromium-browser")
    for arg in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", "--user-data-dir=" + tempfile.mkdtemp(prefix="chromium-", dir=folder),
                "--window-size=%d,%d" % (width, height)):
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    if scheme:
        options.add_argument("--blink-settings=preferredColorScheme=%d" % (0 if scheme == "dark" else 1))
    options.add_experimental_option("prefs", {"intl.accept_languages": languages})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return options


# Scripts run in the page: a board's card is found by the id its title shows.
_BOARD_JS = """
const id = arguments[0];
const board = [...document.querySelectorAll('.board')].find(b => b.querySelector('.board-title').textContent === id);
"""


class Browser:
    """One headless Chromium with its own profile and one window on the page."""

    def __init__(self, folder, **options):
        self.driver = webdriver.Chrome(service=Service(_program("CHROMEDRIVER", "chromedriver")),
                                       options=chromium_options(folder, **options))

    def open(self, url):
        self.driver.get(url)
        return self

    def quit(self):
        """Ends the browser; once, however often it is called."""
        if self.driver:
            self.driver.quit()
            self.driver = None

    def run(self, script, *args):
        return self.driver.execute_script(script, *args)

    def wait(self, condition, message):
        """condition(driver) once it is true; fails the test with message
        when it is not after WAIT."""
        return WebDriverWait(self.driver, WAIT, poll_frequency=0.02).until(condition, message)

    def wait_js(self, script, message, *args):
        return self.wait(lambda d: d.execute_script(script, *args), message)

    def board(self, board_id):
        """What the page shows of one board, or None when it shows none:
        its title, facts, availability mark and its switches' states."""
        return self.run(_BOARD_JS + """
if (!board) return null;
const shown = (sel) => { const el = board.querySelector(sel); return el.parentElement.hidden ? null : el.textContent; };
return {
  id: board.querySelector('.board-title').textContent,
  kind: shown('.kind'), serial: shown('.serial'), port: shown('.port'),
  available: board.dataset.available, stale: board.dataset.stale,
  badge: board.querySelector('.badge-text').textContent,
  switches: [...board.querySelectorAll('[role=switch]')].map(s => ({
    checked: s.getAttribute('aria-checked'), state: s.dataset.state,
    disabled: s.getAttribute('aria-disabled'), tag: s.tagName, type: s.type})),
  error: board.querySelector('.error').hidden ? null : board.querySelector('.error').textContent,
};""", board_id)

    def wait_board(self, board_id, predicate, message):
        def check(driver):
            shown = self.board(board_id)
            return shown if shown is not None and predicate(shown) else False
        return self.wait(check, message)

    def control(self, board_id, selector):
        """An element of a board's card (a WebElement, for a real click)."""
        element = self.run(_BOARD_JS + "return board ? board.querySelector(arguments[1]) : null;",
                           board_id, selector)
        if element is None:
            raise AssertionError("board %s shows no %s" % (board_id, selector))
        return element

    def switch(self, board_id, relay):
        return self.control(board_id, "[role=switch][data-relay='%d']" % relay)

    def link(self):
        return self.run("return document.getElementById('link').dataset.state")

    def commands(self):
        """The last commands' lines, newest first, as their cells' texts."""
        return self.run("return [...document.querySelectorAll('#commands li')].map("
                        "li => [...li.children].map(c => c.textContent))")

    def console_errors(self):
        return [entry for entry in self.driver.get_log("browser") if entry["level"] == "SEVERE"]
