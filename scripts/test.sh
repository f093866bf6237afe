#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: in a plain
# build and in a build with AddressSanitizer and UndefinedBehaviorSanitizer.
# Warnings are errors in both. scripts/style.sh checks the tree with
# clang-format and clang-tidy, and each fuzz target runs for a bounded time.
#
# The stages overlap where one leaves cores idle: once the plain build is
# done, the sanitizer build, the fuzzing (its own clang build, then each
# target for 45 s) and the style check (on the plain build's
# compile_commands.json, at a lower priority) run beside the plain suite,
# then the sanitizer suite. The suites are written to pass on a machine whose every core is
# busy, so the overlap changes no result. The logs of the stages that ran
# beside the suites are shown at the end, and any failure fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test

jobs=$(nproc)
# Everything the end-to-end test needs was installed above: it must run.
export RELAYDESK_REQUIRE_E2E=1
# Likewise the accessibility test's private buses and display.
export RELAYDESK_REQUIRE_A11Y=1

status=0
logs=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true
  done
  rm -rf "$logs"
}
trap cleanup EXIT

build() {
  local dir=$1; shift
  echo "== $dir"
  cmake -S . -B "$dir" -G Ninja -DRELAYDESK_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
# A failed suite fails the run once the stages beside it have ended too, so
# that one run shows every failure.
suite() {
  echo "== $1: tests"
  if ! ctest --test-dir "$1" --output-on-failure -j "$jobs"; then
    echo "== $1: tests FAILED"
    status=1
  fi
}
# Runs a stage in the background, in a process group of its own (so that a
# failed run stops it whole), its output in a log shown by finish.
declare -A stage_pid=()
beside() {
  local name=$1; shift
  echo "== $name: started beside the suites"
  setsid "$@" >"$logs/$name.log" 2>&1 &
  stage_pid[$name]=$!
  pids+=("$!")
}
finish() {
  local name=$1
  if wait "${stage_pid[$name]}"; then
    echo "== $name: passed"
    cat "$logs/$name.log"
  else
    echo "== $name: FAILED"
    cat "$logs/$name.log"
    status=1
    return 1
  fi
}

build build-test -DCMAKE_BUILD_TYPE=Debug
beside style nice -n 10 scripts/style.sh build-test
# The benchmarks are built and measured in release builds (scripts/bench.sh);
# the sanitizer build leaves them out.
export -f build
export jobs
beside sanitize-build bash -c 'build "$@"' build build-sanitize -DCMAKE_BUILD_TYPE=Debug \
  -DRELAYDESK_SANITIZE=address,undefined -DRELAYDESK_BUILD_BENCH=OFF
beside fuzz scripts/fuzz.sh 45
suite build-test
if finish sanitize-build; then
  export ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  suite build-sanitize
fi
finish fuzz || true
finish style || true
exit $status
