#!/usr/bin/env bash
# vboard's --help and --version answer on stdout and exit 0 without touching
# /dev/uhid, as relayctl's and relaydesk-mqtt's do; a bad argument exits 2
# with the usage on stderr; an answer that cannot be written exits 1.
#   check-command-line.sh VBOARD VERSION
set -uo pipefail
vboard=$1
version=$2
failed=0
err=$(mktemp) || exit 1
trap 'rm -f "$err"' EXIT

# arguments | exit status | what stdout must hold (an extended regular expression; empty: nothing)
cases=(
  "--version|0|^vboard ${version//./\\.}$"
  "--help|0|^usage: vboard .*--version +the program's version"
  "-h|0|^usage: vboard .*-h, --help +this text"
  "--kind 5131:2007 --version|0|^vboard ${version//./\\.}$"
  "--bogus x|2|"
  "--version-x|2|"
  "--udc dummy_udc.0|2|"
  "--usb --udc ../dummy_udc.0|2|"
  "--usb --version|0|^vboard ${version//./\\.}$"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r args expected pattern <<<"$entry"
  # shellcheck disable=SC2086 # the arguments are split on purpose
  out=$(timeout 10 "$vboard" $args 2>"$err")
  status=$?
  flat=${out//$'\n'/ }
  if [[ $status -ne $expected ]]; then
    echo "FAIL: vboard $args: exit status $status, expected $expected; stdout: $out; stderr: $(cat "$err")"
    failed=1
  elif [[ -n $pattern ]] && { ! grep -Eq -- "$pattern" <<<"$flat" || [[ -s $err ]]; }; then
    echo "FAIL: vboard $args: stdout: $out; stderr: $(cat "$err")"
    failed=1
  elif [[ -z $pattern && ( -n $out || ! -s $err ) ]]; then
    echo "FAIL: vboard $args: expected the message on stderr alone; stdout: $out; stderr: $(cat "$err")"
    failed=1
  fi
done

for args in --version --help; do
  if timeout 10 "$vboard" $args >/dev/full 2>/dev/null; then
    echo "FAIL: vboard $args >/dev/full exited 0"
    failed=1
  fi
done

[[ $failed -eq 0 ]] && echo "vboard --help and --version: ok"
exit $failed
