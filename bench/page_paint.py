#!/usr/bin/env python3
"""The web page's first paint in headless Chromium, served by the real
relaydesk-mqtt (on the HID and monitor doubles, --http on a free loopback
port, --no-mqtt) with three boards.

  bench/page_paint.py DOUBLE [COLD_RUNS [WARM_RUNS]]

DOUBLE is the build's tests/mqtt/relaydesk-mqtt-double. A cold run is a new
Chromium with an empty profile opening the page; a warm run is a reload in a
browser that has it already. Each gives two figures from the page's own
performance timeline: first-contentful-paint, and the mark the page sets
when the event stream's first snapshot is on the screen (the boards shown).
Printed: median, p90 and max of each, in milliseconds."""

import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "mqtt"))

BOARDS = [("/dev/hidraw1", "1-1.4", "A1"), ("/dev/hidraw2", "1-2"),
          ("/dev/hidraw3", "1-3", "FB001", "16c0:05df", "USBRelay2")]

TIMES = """
const paint = performance.getEntriesByName('first-contentful-paint')[0];
const shown = performance.getEntriesByName('relaydesk-boards-shown')[0];
return paint && shown ? [paint.startTime, shown.startTime] : null;"""


def measure(browser):
    return browser.wait(lambda d: d.execute_script(TIMES), "no first paint or boards on the page")


def summary(name, values):
    values = sorted(values)
    p90 = values[min(len(values) - 1, int(round(0.9 * (len(values) - 1))))]
    print("%-34s n=%-3d median %7.1f ms   p90 %7.1f ms   max %7.1f ms"
          % (name, len(values), statistics.median(values), p90, values[-1]))


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    os.environ["RELAYDESK_MQTT_DOUBLE"] = sys.argv[1]
    cold_runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    warm_runs = int(sys.argv[3]) if len(sys.argv) > 3 else 50

    from web_harness import Browser, WebDaemon

    folder = tempfile.TemporaryDirectory(prefix="relaydesk-page-bench-")
    daemon = WebDaemon(BOARDS, args=["--ids", "5131:2007 16c0:05df"]).start()
    try:
        cold = []
        for _ in range(cold_runs):
            browser = Browser(folder.name)
            try:
                cold.append(measure(browser.open(daemon.url)))
            finally:
                browser.quit()
        warm = []
        browser = Browser(folder.name).open(daemon.url)
        try:
            measure(browser)
            for _ in range(warm_runs):
                browser.driver.refresh()  # returns once the new page has loaded
                warm.append(measure(browser))
        finally:
            browser.quit()
    finally:
        daemon.stop()
        folder.cleanup()
    summary("cold: first-contentful-paint", [c[0] for c in cold])
    summary("cold: boards shown", [c[1] for c in cold])
    summary("warm: first-contentful-paint", [w[0] for w in warm])
    summary("warm: boards shown", [w[1] for w in warm])
    return 0


if __name__ == "__main__":
    sys.exit(main())
