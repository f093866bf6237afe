#!/usr/bin/env python3
"""Where the start-up probes spend their time: each probe started RUNS times
(interleaved) with RELAYDESK_PROBE_PHASES set, and the median of each phase
printed in milliseconds, from the spawn to the probe's main(), QApplication,
the window built, shown, idle, and the exit.

    scripts/startup-phases.py [RUNS [KIND ...]]     (default: 40 label panel)
    scripts/startup-phases.py --instructions [KIND ...]

With --instructions each probe runs once under valgrind's callgrind instead,
which dumps a profile at each phase mark, and the instructions of each phase
are printed in millions (the same at every run, whatever the machine's load;
"main" counts from the exec, the loader's work included), with their sum to
idle, the part the start-up benchmark measures.

The probes are build-bench/bench/bench_startup_<KIND> (scripts/bench.sh
startup builds them), or those in the folder STARTUP_PROBES names; the
platform is QT_QPA_PLATFORM's (offscreen when unset)."""
import glob
import os
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
probes = os.environ.get("STARTUP_PROBES") or os.path.join(here, "..", "build-bench", "bench")
env = dict(os.environ, RELAYDESK_PROBE_PHASES="1")
env.setdefault("QT_QPA_PLATFORM", "offscreen")
# The probe's phase marks, in the order they come; the profile callgrind
# dumps before a mark holds the phase that the mark ends.
marks = ["main", "application", "window", "show", "idle"]


def Instructions(kind):
    """Millions of instructions of each phase of one run under callgrind."""
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "profile")
        subprocess.run(["valgrind", "--tool=callgrind", "--dump-before=*Phase*",
                        "--callgrind-out-file=" + out, os.path.join(probes, "bench_startup_" + kind)],
                       env=env, capture_output=True, check=True)
        counts = {}
        for path in glob.glob(out + "*"):
            part = path[len(out):].lstrip(".")
            with open(path) as profile:
                for line in profile:
                    if line.startswith("summary:"):
                        counts[int(part) if part else len(marks) + 1] = int(line.split()[1]) / 1e6
        phases = {name: counts.get(number, 0.0) for number, name in enumerate(marks, 1)}
        phases["exit"] = counts.get(len(marks) + 1, 0.0)
        phases["to idle"] = sum(phases[name] for name in marks)
        return phases


if sys.argv[1:2] == ["--instructions"]:
    kinds = sys.argv[2:] or ["label", "panel"]
    for kind in kinds:
        print(kind, " ".join(f"{name}={value:.2f}" for name, value in Instructions(kind).items()))
    sys.exit(0)

runs = int(sys.argv[1]) if len(sys.argv) > 1 else 40
kinds = sys.argv[2:] or ["label", "panel"]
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
