#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks in a release build and runs
# them, each as docs/PERFORMANCE.md describes its figures.
#   scripts/bench.sh [chase|log|command|startup|devices|idle|settings|mqtt|fleet|remote ...]
#                                          (default: all of them)
#   mqtt: relaydesk-mqtt against a mosquitto on loopback for MQTT_SECONDS of
#   load (default 60).
#   fleet: 50 relaydesk-mqtt daemons of 20 boards each on one mosquitto on
#   loopback, commands at rising rates for FLEET_SECONDS a step (default 10),
#   FLEET_RATES (comma-separated; default 1 000 to 30 000 a second), until
#   the echo latency's p99 is past 10 ms twice; FLEET_BROKER=plain for the
#   broker without set_tcp_nodelay. It prints docs/SCALING.md's table.
#   remote: relayctl --broker set's round trip through a mosquitto on loopback
#   and relaydesk-mqtt, REMOTE_ROUND_TRIPS in process (default 2000) and
#   REMOTE_RUNS runs of the whole program (default 200).
#   idle: the panel left alone for IDLE_SECONDS (default 60) under strace,
#   counting the system calls of every thread: an idle panel makes none.
# The windows are headless (Qt's offscreen platform) unless QT_QPA_PLATFORM
# says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh bench

wanted=("$@")
[[ ${#wanted[@]} -gt 0 ]] || wanted=(chase log command startup devices idle settings mqtt fleet remote)
for name in "${wanted[@]}"; do
  case $name in
    chase|log|command|startup|devices|idle|settings|mqtt|fleet|remote) ;;
    *) echo "usage: $0 [chase|log|command|startup|devices|idle|settings|mqtt|fleet|remote ...]" >&2; exit 2 ;;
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
cmake --build build-bench --target bench_chase_step bench_log bench_relay_command bench_startup \
  bench_device_list bench_settings bench_mqtt_bridge bench_mqtt_fleet bench_remote_set relayctl relaydesk

echo "== $(nproc) cores, $(uname -m), Qt platform $QT_QPA_PLATFORM"
for name in "${wanted[@]}"; do
  echo "== $name"
  case $name in
    chase)   build-bench/bench/bench_chase_step 400 40 ;;
    log)     build-bench/bench/bench_log ;;
    command) build-bench/bench/bench_relay_command ;;
    startup) build-bench/bench/bench_startup ;;
    devices) build-bench/bench/bench_device_list ;;
    settings) build-bench/bench/bench_settings 3 1 10 50 ;;
    mqtt)    build-bench/bench/bench_mqtt_bridge "${MQTT_SECONDS:-60}" 2000 ;;
    fleet)
      # The broker's warning about running as root is not part of the table.
      build-bench/bench/bench_mqtt_fleet "${FLEET_SECONDS:-10}" \
        "${FLEET_RATES:-}" 10 \
        "${FLEET_BROKER:-nodelay}" 2> >(grep -v 'should not be run as root' >&2)
      ;;
    remote)  build-bench/bench/bench_remote_set "${REMOTE_ROUND_TRIPS:-2000}" "${REMOTE_RUNS:-200}" \
               build-bench/cli/relayctl ;;
    idle)
      # Started and given 40 s to settle (Qt's thread pool lets its idle
      # threads go after 30 s), then watched.
      settings=$(mktemp -d)
      cp build-bench/app/relaydesk "$settings/"
      "$settings/relaydesk" >/dev/null 2>&1 &
      panel=$!
      sleep 40
      seconds=${IDLE_SECONDS:-60}
      echo "system calls of the idle panel (all threads) over $seconds s:"
      timeout --signal=INT "$seconds" strace -c -f -p "$panel" 2>&1 | grep -v -e '^strace: Process' || true
      kill "$panel"; wait "$panel" 2>/dev/null || true
      rm -rf "$settings"
      ;;
  esac
done
