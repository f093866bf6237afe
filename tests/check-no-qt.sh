#!/usr/bin/env bash
# The programs named link no Qt library: readelf -d lists what each needs,
# and none may be a libQt6 one (relaydesk-mqtt and relayctl run on machines
# with no desktop).
set -uo pipefail
failed=0
for program in "$@"; do
  if ! needed=$(readelf -d "$program" 2>&1); then
    echo "FAIL: readelf -d $program: $needed"
    failed=1
    continue
  fi
  if qt=$(grep -E 'NEEDED.*\[libQt6' <<<"$needed"); then
    echo "FAIL: $program needs Qt:"
    echo "$qt"
    failed=1
  elif ! grep -q NEEDED <<<"$needed"; then
    echo "FAIL: readelf -d $program lists no library at all"
    failed=1
  fi
done
[[ $failed -eq 0 ]] && echo "no Qt library in: $*"
exit $failed
