#!/usr/bin/env bash
# relayctl loads its MQTT module, and with it libmosquitto and the TLS
# libraries, for --broker alone:
# - relayctl names no MQTT or TLS library among its own (readelf -d),
# - --version, --help and list (on this machine's boards, if any) load none
#   of them (the dynamic loader's LD_DEBUG=libs), while --broker does,
#   which shows that the loader's account is read right,
# - the module exports its entry alone,
# - a relayctl without its module beside it fails --broker with exit code 1
#   and a message naming the module's path and the loader's reason, and
#   still runs a local command.
# --broker points at port 1 of loopback, where nothing listens: the module
# is loaded before the connection is refused.
#   check-local-libraries.sh RELAYCTL MODULE
set -uo pipefail
relayctl=$1 module=$2
for tool in readelf nm; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (package binutils): skipped"; exit 77; }
done

scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}
remote_libraries='lib(mosquitto|ssl|crypto)\.so'
broker=mqtt://127.0.0.1:1

needed=$(readelf -d "$relayctl" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[[ -n $needed ]] || fail "readelf -d lists no library of $relayctl"
grep -E "$remote_libraries" <<<"$needed" && fail "relayctl itself needs the libraries above"

# The libraries the dynamic loader looks for and starts in one run, as its
# "find library=NAME" and "calling init: PATH" lines name them.
loaded() {
  LD_DEBUG=libs "$@" 2>&1 >/dev/null |
    sed -n -e 's/.*find library=\([^ ]*\) .*/\1/p' -e 's/.*calling init: \(.*\)/\1/p' | sort -u
}
for args in --version --help list; do
  libraries=$(loaded "$relayctl" $args)
  [[ -n $libraries ]] || fail "relayctl $args: LD_DEBUG=libs shows no library loaded"
  grep -E "$remote_libraries" <<<"$libraries" && fail "relayctl $args loads the libraries above"
done
libraries=$(loaded "$relayctl" --broker "$broker" list)
grep -qE 'libmosquitto\.so' <<<"$libraries" ||
  fail "relayctl --broker loads no libmosquitto; it loads: $(tr '\n' ' ' <<<"$libraries")"
grep -q 'relayctl-remote\.so' <<<"$libraries" || fail "relayctl --broker does not load relayctl-remote.so"

exported=$(nm -D --defined-only "$module" | awk '{ print $3 }')
[[ $exported == RelayCtlRemoteLinkApi ]] || fail "the module exports: $(tr '\n' ' ' <<<"$exported")"

# relayctl alone in a folder, with no module where it looks.
mkdir -p "$scratch/bin"
cp "$relayctl" "$scratch/bin/relayctl"
"$scratch/bin/relayctl" --broker "$broker" list >"$scratch/out" 2>"$scratch/err"
status=$?
[[ $status == 1 ]] || fail "--broker without the module: exit code $status, expected 1"
[[ ! -s $scratch/out ]] || fail "--broker without the module printed: $(cat "$scratch/out")"
message=$(cat "$scratch/err")
[[ $message =~ ^relayctl:\ $broker:\ cannot\ load\ the\ MQTT\ module\ (/[^:]*/relayctl-remote\.so):\ (.*)$ ]] ||
  fail "--broker without the module says: $message"
[[ ${BASH_REMATCH[2]:-} == *"cannot open shared object file"* ]] ||
  fail "--broker without the module gives no reason from the loader: $message"
"$scratch/bin/relayctl" --version >/dev/null || fail "relayctl without its module: --version fails"

(( failed == 0 )) && echo "relayctl loads libmosquitto for --broker only: ok"
exit $failed
