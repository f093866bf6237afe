#!/usr/bin/env python3
"""Takes the page's screenshots for docs/: a phone 360 px wide and a desktop,
each light and dark, of the real daemon on the doubles with three boards
(one unplugged) and a few commands carried out.

  tests/web/screenshots.py DOUBLE [FOLDER]

DOUBLE is the build's tests/mqtt/relaydesk-mqtt-double; FOLDER is docs/
unless given. Not a test: it is run by hand when the page's look changes."""

import base64
import os
import sys
import tempfile
import urllib.request

BOARDS = [("/dev/hidraw1", "1-1.4", "A1"), ("/dev/hidraw2", "1-2"),
          ("/dev/hidraw3", "1-3", "FB001", "16c0:05df", "USBRelay2")]
SHOTS = [  # file, width, height, mobile, colour scheme
    ("web-phone-light.png", 360, 740, True, "light"),
    ("web-phone-dark.png", 360, 740, True, "dark"),
    ("web-desktop-light.png", 1280, 800, False, "light"),
    ("web-desktop-dark.png", 1280, 800, False, "dark"),
]


def post(daemon, path, body):
    request = urllib.request.Request(daemon.url + "api/boards/" + path, data=body.encode(), method="POST",
                                     headers={"Origin": daemon.url.rstrip("/"), "Content-Type": "text/plain"})
    with urllib.request.urlopen(request, timeout=10) as answer:
        answer.read()


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    os.environ["RELAYDESK_MQTT_DOUBLE"] = sys.argv[1]  # read when the harness is imported
    from web_harness import Browser, WebDaemon
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__), "..", "..", "docs")
    folder = tempfile.TemporaryDirectory(prefix="relaydesk-shots-")
    daemon = WebDaemon(BOARDS, args=["--ids", "5131:2007 16c0:05df"]).start()
    try:
        browser = Browser(folder.name).open(daemon.url)
        browser.wait(lambda d: browser.link() == "live", "the page never got the event stream")
        for relay in (1, 4, 5):
            post(daemon, "s-A1/relays/%d" % relay, "on")
        post(daemon, "p-1-3/relays/2", "on")
        daemon.control("unplug /dev/hidraw2")
        browser.wait_board("p-1-2", lambda b: b["available"] == "false", "the unplugged board is shown available")
        browser.wait(lambda d: len(browser.commands()) >= 4, "the commands were not listed")
        for name, width, height, mobile, scheme in SHOTS:
            driver = browser.driver
            driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                   {"features": [{"name": "prefers-color-scheme", "value": scheme},
                                                 # no transition caught half-way
                                                 {"name": "prefers-reduced-motion", "value": "reduce"}]})
            driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                   {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})
            full = browser.run("return document.documentElement.scrollHeight")
            driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                   {"width": width, "height": max(height, full), "deviceScaleFactor": 1,
                                    "mobile": mobile})
            browser.run("document.activeElement.blur()")
            shot = driver.execute_cdp_cmd("Page.captureScreenshot", {"format": "png"})
            with open(os.path.join(out, name), "wb") as f:
                f.write(base64.b64decode(shot["data"]))
            print(os.path.join(out, name))
        browser.quit()
    finally:
        daemon.stop()
        folder.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
