#!/usr/bin/env bash
# Runs a validator of the desktop's file formats on the package's files;
# exits with 77 (the test is skipped) when the validator is not installed.
#   run-validator.sh TOOL [ARGUMENT...]
set -uo pipefail
tool=$1
if ! command -v "$tool" >/dev/null; then
  echo "skipped: $tool is not installed (scripts/deps.sh test installs it)"
  exit 77
fi
echo "$*"
"$@"
