#!/usr/bin/env bash
# relaydesk --help and --version print on stdout and exit 0 without opening a
# window: no display is given, so a panel that tried to start Qt would fail
# (or, with the offscreen platform forced off, never return within the
# timeout).
set -uo pipefail
panel=$1
version=$2
failed=0

run() { env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 10 "$panel" "$@"; }

# argument | what stdout must hold (an extended regular expression)
cases=(
  "--help|^Usage: relaydesk \[--help \| --version\]"
  "-h|^Usage: relaydesk"
  "--version|^relaydesk ${version//./\\.}$"
  "-V|^relaydesk ${version//./\\.}$"
  "--unknown --version|^relaydesk ${version//./\\.}$"
)
for entry in "${cases[@]}"; do
  args=${entry%%|*}
  pattern=${entry#*|}
  # shellcheck disable=SC2086 # the arguments are split on purpose
  out=$(run $args 2>/tmp/relaydesk-cl-err.$$)
  status=$?
  if [[ $status -ne 0 ]] || ! grep -Eq -- "$pattern" <<<"$out"; then
    echo "FAIL: relaydesk $args: status $status, stdout: $out, stderr: $(cat /tmp/relaydesk-cl-err.$$)"
    failed=1
  elif [[ -s /tmp/relaydesk-cl-err.$$ ]]; then
    echo "FAIL: relaydesk $args wrote to stderr: $(cat /tmp/relaydesk-cl-err.$$)"
    failed=1
  fi
done
rm -f /tmp/relaydesk-cl-err.$$

# After "--" nothing is the panel's: the window would start. Without a
# display that fails, which shows --help was not taken.
if run -- --help >/dev/null 2>&1; then
  echo "FAIL: relaydesk -- --help was answered as --help"
  failed=1
fi

# A write error is not success.
if run --version >/dev/full 2>/dev/null; then
  echo "FAIL: relaydesk --version >/dev/full exited 0"
  failed=1
fi

[[ $failed -eq 0 ]] && echo "relaydesk --help and --version: ok"
exit $failed
