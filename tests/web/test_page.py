"""The web page of relaydesk-mqtt in a real headless Chromium, against the
real daemon on the HID and monitor doubles with its web face on a free
loopback port (--http, --no-mqtt): what it shows, the exact frames its
controls send, a second browser, boards that go and come, a daemon restart,
the keyboard alone, assistive technology's view and the three languages."""

import json
import os
import tempfile
import unittest
import urllib.request

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from mqtt_harness import frame
from web_harness import Browser, WebDaemon

# A board found by its serial number, one by its USB port, and a 16c0:05df
# board of two relays.
SERIAL_BOARD = ("/dev/hidraw1", "1-1.4", "A1")
SERIAL_ID = "s-A1"
PORT_BOARD = ("/dev/hidraw2", "1-2")
PORT_ID = "p-1-2"
FEATURE_BOARD = ("/dev/hidraw3", "1-3", "FB001", "16c0:05df", "USBRelay2")  # its id from its port
FEATURE_ID = "p-1-3"
BOARDS = [SERIAL_BOARD, PORT_BOARD, FEATURE_BOARD]
IDS = [SERIAL_ID, PORT_ID, FEATURE_ID]
KINDS = ["--ids", "5131:2007 16c0:05df"]  # the daemon serves both kinds


class PageTest:
    """A mixin for unittest.TestCase: the daemon with BOARDS (or self.boards)
    for each test, browsers on its page, everything stopped at the end."""

    boards = BOARDS

    def setUp(self):
        # Undone in the reverse order, whatever fails: the browsers quit, the
        # daemon stops, the folder goes.
        folder = tempfile.TemporaryDirectory(prefix="relaydesk-web-")
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.daemon = WebDaemon(self.boards, args=KINDS).start()
        self.addCleanup(self.stop_daemon)

    def stop_daemon(self):
        self.daemon.stop()
        self.assertEqual(self.daemon.sanitizer_reports(), [])

    def browser(self, **options):
        browser = Browser(self.folder, **options)
        self.addCleanup(browser.quit)
        return browser.open(self.daemon.url)

    def api_boards(self):
        with urllib.request.urlopen(self.daemon.url + "api/boards", timeout=10) as answer:
            return json.loads(answer.read().decode("utf-8"))

    def live(self, browser, ids=(SERIAL_ID,)):
        """Waits until the page is on the event stream and shows the boards
        ids available, so that a control is taken as soon as it is used."""
        browser.wait(lambda d: browser.link() == "live", "the page never got the event stream")
        for board_id in ids:
            browser.wait_board(board_id, lambda b: b["available"] == "true" and b["stale"] == "false",
                               "board %s never shown available" % board_id)

    def click(self, browser, board_id, relay, on):
        """Clicks a relay's switch: the exact frame is written and the switch
        shows the new state."""
        since = self.daemon.mark()
        browser.switch(board_id, relay).click()
        self.assertEqual(self.daemon.wait_frames(1, since), [frame(relay, on)])
        checked = "true" if on else "false"
        browser.wait_board(board_id, lambda b: b["switches"][relay - 1]["checked"] == checked,
                           "relay %d's switch never showed %s" % (relay, checked))


class Page(PageTest, unittest.TestCase):
    """What the page shows and what it loads."""

    boards = BOARDS + [("/dev/hidraw4", "1-5", "<i>S1</i>")]

    def test_loads_without_errors_and_shows_every_board_as_the_api_lists_it(self):
        browser = self.browser()
        self.live(browser, IDS)
        listed = self.api_boards()
        self.assertEqual(len(listed), 4)
        for board in listed:
            with self.subTest(board=board["id"]):
                shown = browser.board(board["id"])
                self.assertIsNotNone(shown)
                self.assertEqual(shown["kind"], str(board["kind"]))
                self.assertEqual(shown["serial"], board["serial"] or None)
                self.assertEqual(shown["port"], board["port"] or None)
                self.assertEqual(shown["badge"], "Available")
                self.assertEqual(len(shown["switches"]), board["relays"])
                for switch in shown["switches"]:
                    self.assertEqual((switch["tag"], switch["type"]), ("BUTTON", "button"))
        self.assertEqual(browser.console_errors(), [])

    def test_everything_comes_from_the_daemon_and_weighs_under_100_kb(self):
        browser = self.browser()
        self.live(browser)
        loaded = browser.run("""
return performance.getEntriesByType('navigation').concat(performance.getEntriesByType('resource'))
  .filter(e => !e.name.endsWith('/api/events'))
  .map(e => [e.name, e.decodedBodySize]);""")
        self.assertGreaterEqual(len(loaded), 4)  # the page, its style, its scripts
        for name, _ in loaded:
            self.assertTrue(name.startswith(self.daemon.url), name)
        self.assertLess(sum(size for _, size in loaded), 100 * 1024, loaded)

    def test_fits_a_phone_and_a_desktop_with_nothing_cut(self):
        for languages in ("en-US", "zh-TW"):
            browser = self.browser(languages=languages)
            self.live(browser, IDS)
            for width, mobile in ((360, True), (1280, False)):
                with self.subTest(languages=languages, width=width):
                    browser.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                        "width": width, "height": 800, "deviceScaleFactor": 1, "mobile": mobile})
                    self.assertEqual(browser.run("return window.innerWidth"), width)
                    self.assertLessEqual(browser.run("return document.documentElement.scrollWidth"), width)
                    # No control's text is wider than the control.
                    cut = browser.run("""return [...document.querySelectorAll('button, select, input')]
                        .filter(c => c.scrollWidth > c.clientWidth).map(c => c.textContent.trim())""")
                    self.assertEqual(cut, [])

    def test_light_and_dark_follow_the_system(self):
        browser = self.browser()
        self.live(browser)
        for scheme, dark in (("dark", True), ("light", False)):
            with self.subTest(scheme=scheme):
                browser.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                    "features": [{"name": "prefers-color-scheme", "value": scheme}]})
                # The page's background and text by their luminance (0 to 255).
                background, ink = browser.run("""
const luma = (c) => { const [r, g, b] = c.match(/\\d+/g).map(Number); return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
const style = getComputedStyle(document.body);
return [luma(style.backgroundColor), luma(style.color)];""")
                self.assertEqual(background < 128, dark, background)
                self.assertEqual(ink < 128, not dark, ink)

    def test_text_from_the_network_is_shown_as_text(self):
        browser = self.browser()
        self.live(browser)
        markup_id = next(b["id"] for b in self.api_boards() if b["serial"] == "<i>S1</i>")
        shown = browser.wait_board(markup_id, lambda b: True, "the board with markup in its serial is not shown")
        self.assertEqual(shown["serial"], "<i>S1</i>")
        self.assertEqual(shown["id"], markup_id)
        self.assertEqual(browser.run("return document.querySelectorAll('#boards i, #commands i').length"), 0)
        self.click(browser, markup_id, 1, True)
        browser.wait(lambda d: browser.commands(), "the command was never listed")
        self.assertEqual(browser.commands()[0][1], markup_id)
        self.assertEqual(browser.run("return document.querySelectorAll('#boards i, #commands i').length"), 0)


class Commands(PageTest, unittest.TestCase):
    """Each control sends the exact frame, and every browser follows."""

    def test_a_click_sends_the_exact_frame_and_the_switch_follows(self):
        browser = self.browser()
        self.live(browser)
        for relay, on in [(3, True), (3, False), (16, True), (1, True), (16, False)]:
            with self.subTest(relay=relay, on=on):
                self.click(browser, SERIAL_ID, relay, on)

    def test_all_on_and_all_off_switch_every_relay_in_order(self):
        browser = self.browser()
        self.live(browser)
        for control, on in ((".all-on", True), (".all-off", False)):
            with self.subTest(control=control):
                since = self.daemon.mark()
                browser.control(SERIAL_ID, control).click()
                self.assertEqual(self.daemon.wait_frames(16, since), [frame(r, on) for r in range(1, 17)])
                checked = "true" if on else "false"
                browser.wait_board(SERIAL_ID, lambda b: all(s["checked"] == checked for s in b["switches"]),
                                   "not every switch shows " + checked)

    def test_pulse_switches_the_chosen_relay_on_and_back_off(self):
        browser = self.browser()
        self.live(browser)
        browser.control(SERIAL_ID, ".pulse select option[value='5']").click()
        length = browser.control(SERIAL_ID, ".pulse input")
        length.clear()
        length.send_keys("40")
        since = self.daemon.mark()
        browser.control(SERIAL_ID, ".pulse button").click()
        self.assertEqual(self.daemon.wait_frames(2, since), [frame(5, True), frame(5, False)])
        browser.wait_board(SERIAL_ID, lambda b: b["switches"][4]["checked"] == "false",
                           "relay 5's switch does not show it off after the pulse")

    def test_a_bad_pulse_length_sends_nothing_and_says_why(self):
        browser = self.browser()
        self.live(browser)
        for value in ("0", "-5", "1.5"):
            with self.subTest(value=value):
                length = browser.control(SERIAL_ID, ".pulse input")
                length.clear()
                length.send_keys(value)
                since = self.daemon.mark()
                browser.control(SERIAL_ID, ".pulse button").click()
                shown = browser.wait_board(SERIAL_ID, lambda b: b["error"], "no error shown")
                self.assertIn("milliseconds", shown["error"])
                self.assertEqual(self.daemon.written(since), [])

    def test_a_second_browser_sees_the_change_and_both_list_the_command(self):
        first, second = self.browser(), self.browser()
        self.live(first)
        self.live(second)
        self.click(first, SERIAL_ID, 7, True)
        second.wait_board(SERIAL_ID, lambda b: b["switches"][6]["checked"] == "true",
                          "the second browser never showed relay 7 on")
        for browser in (first, second):
            lines = browser.wait(lambda d: browser.commands(), "the command was never listed")
            when, board, what, result = lines[0]
            self.assertEqual(board, SERIAL_ID)
            self.assertEqual(what, "relay 7 · on")
            self.assertEqual(result, "done")
            self.assertRegex(when, r"^\d\d:\d\d:\d\d$")
        # The second browser switches it back; the first follows.
        self.click(second, SERIAL_ID, 7, False)
        first.wait_board(SERIAL_ID, lambda b: b["switches"][6]["checked"] == "false",
                         "the first browser never showed relay 7 off")

    def test_a_command_through_another_face_is_followed_and_listed(self):
        browser = self.browser()
        self.live(browser)
        since = self.daemon.mark()
        request = urllib.request.Request(self.daemon.url + "api/boards/%s/all" % SERIAL_ID, data=b"on",
                                         method="POST", headers={"Content-Type": "text/plain"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            self.assertEqual(answer.status, 200)
        self.assertEqual(self.daemon.wait_frames(16, since), [frame(r, True) for r in range(1, 17)])
        browser.wait_board(SERIAL_ID, lambda b: all(s["checked"] == "true" for s in b["switches"]),
                           "the page never showed every relay on")
        lines = browser.wait(lambda d: browser.commands(), "the command was never listed")
        self.assertEqual(lines[0][1:], [SERIAL_ID, "all relays · on", "done"])

    def test_commands_made_before_the_page_opened_are_listed_once(self):
        for relay in (2, 3):
            request = urllib.request.Request(self.daemon.url + "api/boards/%s/relays/%d" % (SERIAL_ID, relay),
                                             data=b"on", method="POST", headers={"Content-Type": "text/plain"})
            with urllib.request.urlopen(request, timeout=10) as answer:
                self.assertEqual(answer.status, 200)
        browser = self.browser()
        self.live(browser)
        expected = [[SERIAL_ID, "relay 3 · on", "done"], [SERIAL_ID, "relay 2 · on", "done"]]
        lines = browser.wait(lambda d: len(browser.commands()) == 2 and browser.commands(),
                             "the earlier commands were not listed")
        self.assertEqual([line[1:] for line in lines], expected)
        # A reload gets the same snapshot: the list is not doubled.
        browser.driver.refresh()
        self.live(browser)
        lines = browser.wait(lambda d: browser.commands(), "the earlier commands were not listed again")
        self.assertEqual([line[1:] for line in lines], expected)

    def test_a_refused_write_is_shown_on_the_board(self):
        browser = self.browser()
        self.live(browser)
        self.daemon.control("fail-writes on")
        browser.switch(SERIAL_ID, 2).click()
        shown = browser.wait_board(SERIAL_ID, lambda b: b["error"], "the failed command was not shown")
        self.assertNotEqual(shown["error"].strip(), "")
        self.assertEqual(shown["switches"][1]["checked"], "false")
        self.daemon.control("fail-writes off")
        self.click(browser, SERIAL_ID, 2, True)
        browser.wait_board(SERIAL_ID, lambda b: b["error"] is None, "the error stayed after a command that worked")


class Availability(PageTest, unittest.TestCase):
    """A board that goes away is marked so, and comes back."""

    def test_an_unplugged_board_turns_unavailable_and_back(self):
        browser = self.browser()
        self.live(browser)
        self.daemon.control("unplug " + SERIAL_BOARD[0])
        shown = browser.wait_board(SERIAL_ID, lambda b: b["available"] == "false",
                                   "the unplugged board was never shown unavailable")
        self.assertEqual(shown["badge"], "Unplugged")
        self.assertTrue(all(s["disabled"] == "true" for s in shown["switches"]))
        since = self.daemon.mark()
        browser.switch(SERIAL_ID, 1).click()  # taken by nothing: the page sends no command
        self.daemon.control("plug " + " ".join(SERIAL_BOARD))
        shown = browser.wait_board(SERIAL_ID, lambda b: b["available"] == "true",
                                   "the board plugged in again was never shown available")
        self.assertEqual(shown["badge"], "Available")
        self.assertTrue(all(s["disabled"] == "false" for s in shown["switches"]))
        self.assertEqual(self.daemon.written(since), [])
        self.click(browser, SERIAL_ID, 4, True)

    def test_a_board_that_arrives_is_shown(self):
        browser = self.browser()
        self.live(browser)
        self.daemon.control("plug /dev/hidraw7 2-7 NEW01")
        browser.wait_board("s-NEW01", lambda b: b["available"] == "true", "the new board was never shown")
        self.click(browser, "s-NEW01", 9, True)


class Reconnect(PageTest, unittest.TestCase):
    """The page outlives its daemon and picks up the next one by itself."""

    def test_a_daemon_restart_is_survived(self):
        browser = self.browser()
        self.live(browser)
        self.click(browser, SERIAL_ID, 1, True)
        browser.run("window.relaydeskNotReloaded = true")
        self.daemon.stop()
        browser.wait(lambda d: browser.link() == "away", "the page never showed the daemon away")
        shown = browser.wait_board(SERIAL_ID, lambda b: b["stale"] == "true", "the board was not marked stale")
        self.assertTrue(all(s["disabled"] == "true" for s in shown["switches"]))
        self.daemon.start()
        self.live(browser)
        self.assertTrue(browser.run("return window.relaydeskNotReloaded === true"))
        self.click(browser, SERIAL_ID, 2, True)


class Keyboard(PageTest, unittest.TestCase):
    """Every control by the keyboard alone, with the focus shown, and what
    assistive technology is told."""

    def keys(self, browser, *keys):
        ActionChains(browser.driver).send_keys(*keys).perform()

    def tab_to(self, browser, board_id, selector):
        """Presses Tab until the focus is on selector of the board's card;
        at most as many times as the page has controls."""
        target = browser.control(board_id, selector)
        for _ in range(200):
            if browser.run("return document.activeElement === arguments[0]", target):
                return target
            self.keys(browser, Keys.TAB)
        self.fail("Tab never reached %s of %s" % (selector, board_id))

    def test_every_control_works_from_the_keyboard_alone(self):
        browser = self.browser()
        self.live(browser)
        cases = [  # the control, the key, the frames written, a relay and the state it shows after
            ("[role=switch][data-relay='1']", Keys.SPACE, [frame(1, True)], 1, "true"),
            ("[role=switch][data-relay='1']", Keys.ENTER, [frame(1, False)], 1, "false"),
            ("[role=switch][data-relay='2']", Keys.SPACE, [frame(2, True)], 2, "true"),
            (".all-on", Keys.SPACE, [frame(r, True) for r in range(1, 17)], 16, "true"),
            (".all-off", Keys.ENTER, [frame(r, False) for r in range(1, 17)], 16, "false"),
        ]
        for selector, key, frames, relay, checked in cases:
            with self.subTest(control=selector, key=key):
                target = self.tab_to(browser, SERIAL_ID, selector)
                outline = browser.run("const s = getComputedStyle(arguments[0]);"
                                      "return [s.outlineStyle, s.outlineWidth];", target)
                self.assertNotEqual(outline[0], "none", "no visible focus on " + selector)
                self.assertNotEqual(outline[1], "0px", "no visible focus on " + selector)
                since = self.daemon.mark()
                self.keys(browser, key)
                self.assertEqual(self.daemon.wait_frames(len(frames), since), frames)
                browser.wait_board(SERIAL_ID, lambda b: b["switches"][relay - 1]["checked"] == checked,
                                   "relay %d's switch never showed %s" % (relay, checked))
        # The pulse: the relay chosen with the arrow keys, the length typed,
        # Enter in the length field.
        self.tab_to(browser, SERIAL_ID, ".pulse select")
        self.keys(browser, Keys.DOWN, Keys.DOWN)
        self.tab_to(browser, SERIAL_ID, ".pulse input")
        self.keys(browser, Keys.CONTROL + "a", "30")
        since = self.daemon.mark()
        self.keys(browser, Keys.ENTER)
        self.assertEqual(self.daemon.wait_frames(2, since), [frame(3, True), frame(3, False)])

    def test_the_focus_stays_on_a_switch_while_its_board_is_away(self):
        browser = self.browser()
        self.live(browser)
        switch = self.tab_to(browser, SERIAL_ID, "[role=switch][data-relay='4']")
        self.daemon.control("unplug " + SERIAL_BOARD[0])
        browser.wait_board(SERIAL_ID, lambda b: b["switches"][3]["disabled"] == "true",
                           "the switch of the unplugged board was not marked disabled")
        self.assertTrue(browser.run("return document.activeElement === arguments[0]", switch))
        self.daemon.control("plug " + " ".join(SERIAL_BOARD))
        browser.wait_board(SERIAL_ID, lambda b: b["switches"][3]["disabled"] == "false",
                           "the switch of the board plugged in again was not usable again")
        since = self.daemon.mark()
        self.keys(browser, Keys.SPACE)
        self.assertEqual(self.daemon.wait_frames(1, since), [frame(4, True)])

    def test_switches_have_their_role_name_and_state_and_changes_are_said(self):
        browser = self.browser()
        self.live(browser)
        switch = browser.switch(SERIAL_ID, 3)
        self.assertEqual(switch.aria_role, "switch")
        # A state not known yet (no command since the start) is said in the
        # name: the switch's role has only on and off.
        self.assertEqual(switch.accessible_name, "Relay 3 Unknown")
        self.click(browser, SERIAL_ID, 3, True)
        self.assertEqual(browser.switch(SERIAL_ID, 3).get_attribute("aria-checked"), "true")
        self.assertEqual(browser.switch(SERIAL_ID, 3).accessible_name, "Relay 3")
        browser.wait(lambda d: "%s: relay 3 On" % SERIAL_ID in browser.run(
            "return document.getElementById('announce').textContent"), "the change was not said")
        self.daemon.control("unplug " + SERIAL_BOARD[0])
        browser.wait(lambda d: "Board %s was unplugged." % SERIAL_ID in browser.run(
            "return document.getElementById('announce').textContent"), "the board's going was not said")
        live = browser.run("const a = document.getElementById('announce');"
                           "return [a.getAttribute('aria-live'), a.getAttribute('aria-atomic')];")
        self.assertEqual(live, ["polite", "true"])


class Languages(PageTest, unittest.TestCase):
    """The page's language follows the browser's preferred languages."""

    boards = [SERIAL_BOARD]

    def test_the_language_is_chosen_by_the_browsers_languages(self):
        cases = [  # accept-languages, html lang, the title, the first switch's name (its state unknown)
            ("zh-CN,zh", "zh-Hans", "继电器板", "继电器1 未知"),
            ("zh-SG", "zh-Hans", "继电器板", "继电器1 未知"),
            ("zh-Hans-HK", "zh-Hans", "继电器板", "继电器1 未知"),
            ("zh", "zh-Hans", "继电器板", "继电器1 未知"),
            ("zh-TW,zh", "zh-Hant", "繼電器板", "繼電器1 未知"),
            ("zh-HK", "zh-Hant", "繼電器板", "繼電器1 未知"),
            ("zh-MO", "zh-Hant", "繼電器板", "繼電器1 未知"),
            ("zh-Hant", "zh-Hant", "繼電器板", "繼電器1 未知"),
            ("fr-FR,zh-TW", "zh-Hant", "繼電器板", "繼電器1 未知"),
            ("en-GB,zh-CN", "en", "Relay boards", "Relay 1 Unknown"),
            ("de-DE,fr", "en", "Relay boards", "Relay 1 Unknown"),
        ]
        for languages, lang, title, name in cases:
            with self.subTest(languages=languages):
                browser = self.browser(languages=languages)
                self.live(browser)
                self.assertEqual(browser.run("return navigator.languages.join(',')"), languages)
                self.assertEqual(browser.run("return document.documentElement.lang"), lang)
                self.assertEqual(browser.run("return document.querySelector('h1').textContent"), title)
                self.assertEqual(browser.switch(SERIAL_ID, 1).accessible_name, name)
                self.assertEqual(browser.console_errors(), [])
                browser.quit()


if __name__ == "__main__":
    unittest.main()
