#!/usr/bin/env bash
# Runs the ctest suites of build dirs that are already built while a busy
# loop runs on every core, as on a machine that is building something else:
# the suite must pass there too. Each run's result and wall time are printed.
#
#   scripts/busy-test.sh [--runs N] [--jobs J] [BUILD_DIR...] [-- CTEST_ARGS...]
#
# BUILD_DIR defaults to scripts/test.sh's two, build-test and build-sanitize;
# a dir configured with RELAYDESK_SANITIZE runs with the sanitizer options of
# scripts/test.sh. --runs (default 1) runs them that many times in a row and
# stops at the first failure; --jobs (default nproc) is ctest's -j. The busy
# loops are started here and killed on any exit. CTEST_ARGS go to each
# ctest run (-R, -E to pick tests).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=1
jobs=$(nproc)
dirs=()
ctest_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --) shift; ctest_args=("$@"); break ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) dirs+=("$1"); shift ;;
  esac
done
[ ${#dirs[@]} -gt 0 ] || dirs=(build-test build-sanitize)
for dir in "${dirs[@]}"; do
  [ -f "$dir/CTestTestfile.cmake" ] || { echo "busy-test: $dir is not a built build dir" >&2; exit 2; }
done

# As scripts/test.sh: everything the end-to-end and accessibility tests need
# is installed there, so they must run.
export RELAYDESK_REQUIRE_E2E=1 RELAYDESK_REQUIRE_A11Y=1

busy=()
stop_busy() {
  for pid in "${busy[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${busy[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  busy=()
}
trap stop_busy EXIT
trap 'exit 130' INT TERM
for _ in $(seq "$(nproc)"); do
  sh -c 'while :; do :; done' &
  busy+=("$!")
done
echo "busy-test: ${#busy[@]} busy loops, ctest -j $jobs, $runs run(s) of ${dirs[*]}"

failed=0
for run in $(seq "$runs"); do
  for dir in "${dirs[@]}"; do
    start=$(date +%s)
    if grep -q '^RELAYDESK_SANITIZE:[A-Z]*=..*' "$dir/CMakeCache.txt"; then
      env=(ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
    else
      env=()
    fi
    if env "${env[@]}" ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${ctest_args[@]}"; then
      result=passed
    else
      result=FAILED
      failed=1
    fi
    echo "busy-test: run $run, $dir: $result in $(($(date +%s) - start)) s"
  done
  [ "$failed" -eq 0 ] || break
done
exit "$failed"
