# step, skip and fail for the test scripts that set up what they need
# themselves (a guest kernel, private buses), sourced as
#
#   . test-steps.sh LABEL STEP_PREFIX REQUIRE_VARIABLE
#
# step prints STEP_PREFIX and its words; skip says why and exits 77 (CTest's
# skip), or 1 when REQUIRE_VARIABLE is set: the project's test command
# installs everything these tests need, so there a skip is a failure; fail
# says why on stderr and exits 1.
test_steps_label=$1
test_steps_prefix=$2
test_steps_require=$3

step() { echo "$test_steps_prefix $*"; }
skip() {
  echo "$test_steps_label skipped: $*"
  if [ -n "${!test_steps_require:-}" ]; then
    echo "$test_steps_label: required ($test_steps_require), so this is a failure"
    exit 1
  fi
  exit 77
}
fail() { echo "$test_steps_label failed: $*" >&2; exit 1; }
