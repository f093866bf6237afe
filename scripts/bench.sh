#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks in a release build and runs
# them, each as docs/PERFORMANCE.md describes its figures.
#   scripts/bench.sh [chase|log|command|startup ...]    (default: all four)
# The windows are headless (Qt's offscreen platform) unless QT_QPA_PLATFORM
# says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh bench

wanted=("$@")
[[ ${#wanted[@]} -gt 0 ]] || wanted=(chase log command startup)
for name in "${wanted[@]}"; do
  case $name in
    chase|log|command|startup) ;;
    *) echo "usage: $0 [chase|log|command|startup ...]" >&2; exit 2 ;;
  esac
done

export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
# Qt warns on every start without a runtime folder (root, CI); give it one.
if [[ -z ${XDG_RUNTIME_DIR:-} ]]; then
  XDG_RUNTIME_DIR=$(mktemp -d)
  export XDG_RUNTIME_DIR
  trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
fi
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRELAYDESK_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench --target bench_chase_step bench_log bench_relay_command bench_startup

echo "== $(nproc) cores, $(uname -m), Qt platform $QT_QPA_PLATFORM"
for name in "${wanted[@]}"; do
  echo "== $name"
  case $name in
    chase)   build-bench/bench/bench_chase_step 400 40 ;;
    log)     build-bench/bench/bench_log ;;
    command) build-bench/bench/bench_relay_command ;;
    startup) build-bench/bench/bench_startup ;;
  esac
done
