#!/usr/bin/env bash
# Builds the .deb of a built tree into a scratch folder (cpack) and runs
# Debian's package checker on it, pedantic tags included: any error or
# warning fails. (Informational tags are not counted; a Debug build's
# "hardening-no-fortify-functions" is one: fortified calls need an optimised
# build, which scripts/run.sh and a packager's plain cmake make.)
#
#   check-lintian.sh BUILD-DIR
# Exit code 77 (skipped) without lintian or cpack's helpers.
set -uo pipefail

build=$1
for tool in cpack lintian dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed: skipped"; exit 77; }
done

scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT

# shellcheck source=packaging/build-deb.sh
source "$(dirname "$0")/build-deb.sh"
build_deb "$build" "$scratch/out"

# lintian says on stderr that it runs as root (CI does); that is no finding.
lintian --pedantic --fail-on error,warning --tag-display-limit 0 "$deb" \
  >"$scratch/lintian.out" 2>"$scratch/lintian.err"
status=$?
grep -v 'running with root privileges is not recommended' "$scratch/lintian.err" >&2
if [[ $status -ne 0 ]] || grep -qE '^[EW]: ' "$scratch/lintian.out"; then
  cat "$scratch/lintian.out"
  echo "FAIL: lintian --pedantic found errors or warnings in $(basename "$deb") (exit $status)"
  exit 1
fi
cat "$scratch/lintian.out"
echo "lintian --pedantic: no error, no warning in $(basename "$deb")"
