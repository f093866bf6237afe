#!/usr/bin/env bash
# Builds the fuzz targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a bounded time.
#   scripts/fuzz.sh [seconds per target]     (default 60)
# Crashes are written to build-fuzz/findings/; the run fails on any.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
targets=(fuzz_ini_read fuzz_ini_write fuzz_hex_text fuzz_json_read fuzz_reading fuzz_mqtt_config fuzz_mqtt_message fuzz_web)

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRELAYDESK_FUZZ=ON -DRELAYDESK_SANITIZE=address,undefined \
  -DRELAYDESK_BUILD_TESTS=OFF -DRELAYDESK_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --target "${targets[@]}"

mkdir -p build-fuzz/findings
# The targets run side by side, so the run takes the time of one target
# however many there are; each fuzzer uses one core.
run_target() {
  local target=$1 seeds
  case $target in
    fuzz_hex_text) seeds=fuzz/corpus/hex ;;
    fuzz_json_read) seeds=fuzz/corpus/json ;;
    fuzz_reading) seeds=fuzz/corpus/reading ;;
    fuzz_mqtt_config) seeds=fuzz/corpus/mqttconf ;;
    fuzz_mqtt_message) seeds=fuzz/corpus/mqtt ;;
    fuzz_web) seeds=fuzz/corpus/web ;;
    *) seeds=fuzz/corpus/ini ;;
  esac
  # The seeds stay as committed; what the fuzzer learns goes to its own folder.
  local work=build-fuzz/corpus/$target
  mkdir -p "$work"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build-fuzz/fuzz/$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="build-fuzz/findings/$target-" "$work" "$seeds" \
    > "build-fuzz/$target.log" 2>&1
}

echo "== ${targets[*]} for ${seconds}s each, side by side"
declare -A pids=()
for target in "${targets[@]}"; do
  run_target "$target" &
  pids[$target]=$!
done
status=0
for target in "${targets[@]}"; do
  echo "== $target"
  if ! wait "${pids[$target]}"; then
    status=1
    tail -n 40 "build-fuzz/$target.log"
  fi
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)' "build-fuzz/$target.log" || true
done
exit $status
