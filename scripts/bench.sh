#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks in a release build and runs
# them, each as docs/PERFORMANCE.md describes its figures.
#   scripts/bench.sh [chase|log|command|startup|devices|idle|settings|mqtt|http|page|fleet|remote|cli-start|usb-bus ...]
#                                          (default: all of them)
#   mqtt: relaydesk-mqtt against a mosquitto on loopback for MQTT_SECONDS of
#   load (default 60).
#   http: relaydesk-mqtt's web face, HTTP_SECONDS of throughput (default 5).
#   page: the web page's first paint in headless Chromium (bench/page_paint.py).
#   fleet: 50 relaydesk-mqtt daemons of 20 boards each on one mosquitto on
#   loopback, commands at rising rates for FLEET_SECONDS a step (default 10),
#   FLEET_RATES (comma-separated; default 1 000 to 30 000 a second), until
#   the echo latency's p99 is past 10 ms twice; FLEET_BROKER=plain for the
#   broker without set_tcp_nodelay. It prints docs/SCALING.md's table.
#   remote: relayctl --broker set's round trip through a mosquitto on loopback
#   and relaydesk-mqtt, REMOTE_ROUND_TRIPS in process (default 2000) and
#   REMOTE_RUNS runs of the whole program (default 200).
#   cli-start: relayctl beside usbrelay, whole programs, CLI_START_ROUNDS
#   rounds (default 1000): on a 16c0:05df vboard in the guest kernel of the
#   end-to-end tests (qemu emulates its processor unless BENCH_GUEST_KVM=1),
#   then on this machine, on a vboard where /dev/uhid may be opened, else
#   with no board (both programs find none).
#   usb-bus: a relay command to the board's receipt, relayctl and the
#   bridge, on a 5131:2007 vboard over uhid beside the same as a USB device
#   on the dummy host controller (vboard --usb), in the same guest kernel,
#   USB_BUS_ROUNDS commands a series (default 200; qemu emulates its
#   processor unless BENCH_GUEST_KVM=1).
#   idle: the panel left alone for IDLE_SECONDS (default 60) under strace,
#   counting the system calls of every thread: an idle panel makes none.
# The windows are headless (Qt's offscreen platform) unless QT_QPA_PLATFORM
# says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh bench

names=(chase log command startup devices idle settings mqtt http page fleet remote cli-start usb-bus)
wanted=("$@")
[[ ${#wanted[@]} -gt 0 ]] || wanted=("${names[@]}")
for name in "${wanted[@]}"; do
  if [[ " ${names[*]} " != *" $name "* ]]; then
    echo "usage: $0 [$(IFS='|'; echo "${names[*]}") ...]" >&2
    exit 2
  fi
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
  bench_device_list bench_settings bench_mqtt_bridge bench_http bench_page_daemon bench_mqtt_fleet bench_remote_set relayctl relaydesk \
  bench_process_start relayctl-remote vboard relaydesk-mqtt bench_board_receipt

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
    http)    build-bench/bench/bench_http "${HTTP_SECONDS:-5}" 2000 200 ;;
    page)    /usr/bin/python3 bench/page_paint.py build-bench/bench/bench_page_daemon 20 50 ;;
    fleet)
      # The broker's warning about running as root is not part of the table.
      build-bench/bench/bench_mqtt_fleet "${FLEET_SECONDS:-10}" \
        "${FLEET_RATES:-}" 10 \
        "${FLEET_BROKER:-nodelay}" 2> >(grep -v 'should not be run as root' >&2)
      ;;
    remote)  build-bench/bench/bench_remote_set "${REMOTE_ROUND_TRIPS:-2000}" "${REMOTE_RUNS:-200}" \
               build-bench/cli/relayctl ;;
    cli-start)
      rounds=${CLI_START_ROUNDS:-1000}
      bash bench/cli-start-guest.sh build-bench build-bench/cli-start-guest "$rounds" 50 ||
        echo "(no figures from the guest kernel: see above)"
      relayctl=build-bench/cli/relayctl
      commands=("usbrelay --version" "$relayctl --version"
                "usbrelay VB001_2=1" "$relayctl --vid 16c0 --pid 05df set 2 on"
                "usbrelay" "$relayctl --vid 16c0 --pid 05df state")
      if [[ -r /dev/uhid && -w /dev/uhid ]]; then
        build-bench/tools/vboard/vboard --kind 16c0:05df --as-firmware >/dev/null &
        vboard=$!
        for _ in $(seq 50); do usbrelay 2>/dev/null | grep -q '^VB001_' && break; sleep 0.1; done
        echo "== relayctl beside usbrelay on this machine, a 16c0:05df board (vboard)"
        build-bench/bench/bench_process_start "$rounds" 50 "${commands[@]}"
        kill "$vboard"; wait "$vboard" 2>/dev/null || true
      else
        echo "== relayctl beside usbrelay on this machine, no board (no /dev/uhid to open): both find none"
        build-bench/bench/bench_process_start "$rounds" 50 "${commands[@]}"
      fi
      ;;
    usb-bus)
      bash bench/usb-bus-guest.sh build-bench build-bench/usb-bus-guest "${USB_BUS_ROUNDS:-200}" 20 ||
        echo "(no figures from the guest kernel: see above)"
      ;;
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
