#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: in a plain
# build and in a build with AddressSanitizer and UndefinedBehaviorSanitizer.
# Warnings are errors in both. After the plain build, scripts/style.sh checks
# the tree with clang-format and clang-tidy. Then each fuzz target runs for a
# bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test

jobs=$(nproc)
# Everything the end-to-end test needs was installed above: it must run.
export RELAYDESK_REQUIRE_E2E=1
# Likewise the accessibility test's private buses and display.
export RELAYDESK_REQUIRE_A11Y=1
run_suite() {
  local dir=$1; shift
  echo "== $dir"
  cmake -S . -B "$dir" -G Ninja -DRELAYDESK_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

run_suite build-test -DCMAKE_BUILD_TYPE=Debug
# The style, on the plain build's compile_commands.json.
scripts/style.sh build-test
ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-sanitize -DCMAKE_BUILD_TYPE=Debug -DRELAYDESK_SANITIZE=address,undefined

echo "== fuzz"
scripts/fuzz.sh 45
