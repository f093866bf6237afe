#!/usr/bin/env python3
"""Where the start-up probes spend their time: each probe started RUNS times
(interleaved) with RELAYDESK_PROBE_PHASES set, and the median of each phase
printed in milliseconds, from the spawn to the probe's main(), QApplication,
the window built, shown, idle, and the exit.

    scripts/startup-phases.py [RUNS [KIND ...]]     (default: 40 label panel)

The probes are build-bench/bench/bench_startup_<KIND> (scripts/bench.sh
startup builds them); the platform is QT_QPA_PLATFORM's (offscreen when
unset)."""
import os
import statistics
import subprocess
import sys
import time

runs = int(sys.argv[1]) if len(sys.argv) > 1 else 40
kinds = sys.argv[2:] or ["label", "panel"]
here = os.path.dirname(os.path.abspath(__file__))
probes = os.path.join(here, "..", "build-bench", "bench")
env = dict(os.environ, RELAYDESK_PROBE_PHASES="1")
env.setdefault("QT_QPA_PLATFORM", "offscreen")
phases = {kind: {} for kind in kinds}
for _ in range(runs):
    for kind in kinds:
        start = time.clock_gettime(time.CLOCK_MONOTONIC) * 1e3
        done = subprocess.run([os.path.join(probes, "bench_startup_" + kind)], env=env,
                              capture_output=True, text=True, check=True)
        end = time.clock_gettime(time.CLOCK_MONOTONIC) * 1e3
        last = start
        for line in done.stderr.splitlines():
            if line.startswith("phase "):
                _, name, micros = line.split()
                at = int(micros) / 1000
                phases[kind].setdefault(name, []).append(at - last)
                last = at
        phases[kind].setdefault("exit", []).append(end - last)
        phases[kind].setdefault("total", []).append(end - start)
for kind in kinds:
    print(kind, " ".join(f"{name}={statistics.median(values):.2f}"
                         for name, values in phases[kind].items()))
