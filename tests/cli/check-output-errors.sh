#!/usr/bin/env bash
# What relayctl and relaydesk-mqtt print must reach its file: with standard
# output on /dev/full (a full disk), a command that prints fails with a
# message on standard error instead of exiting 0 as if all was written.
#   check-output-errors.sh RELAYCTL RELAYDESK_MQTT
set -u
relayctl=$1
daemon=$2
[[ -w /dev/full ]] || { echo "SKIP: no /dev/full"; exit 77; }
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
failed=0
# program, arguments: each prints something and exits 0 on a working output.
cases=(
  "$relayctl --version"
  "$relayctl --help"
  "$daemon --version"
  "$daemon --help"
)
for c in "${cases[@]}"; do
  # shellcheck disable=SC2086
  if ! HOME=$home timeout 20 $c >/dev/null 2>&1; then
    echo "FAIL: $c does not work on a plain output"
    failed=1
    continue
  fi
  # shellcheck disable=SC2086
  err=$(HOME=$home timeout 20 $c 2>&1 >/dev/full)
  status=$?
  if [[ $status -eq 0 ]]; then
    echo "FAIL: $c >/dev/full exited 0"
    failed=1
  elif [[ $err != *"cannot write the output"* ]]; then
    echo "FAIL: $c >/dev/full (exit $status) said: $err"
    failed=1
  else
    echo "ok: $c >/dev/full: exit $status, $err"
  fi
done
exit $failed
