#!/usr/bin/env bash
# relayctl's bash completion, run the way bash runs it: with
# bash-completion's helpers loaded, COMP_WORDS/COMP_CWORD set as for the
# command line typed so far, and the answer read from COMPREPLY. A stub
# relayctl on PATH prints a fixed device list for the serial and port cases.
#   check-completion.sh COMPLETION-FILE
set -uo pipefail
completion=$1
helpers=/usr/share/bash-completion/bash_completion
if [[ ! -r $helpers ]]; then
  echo "bash-completion is not installed ($helpers)"
  exit 77
fi

stub=$(mktemp -d) || exit 1
trap 'rm -rf "$stub"' EXIT
# path, ID, maker, product, serial, port: as relayctl list prints them.
cat >"$stub/relayctl" <<'LIST'
#!/bin/sh
if [ "$1" = --broker ]; then
  [ "$2" = mqtt://localhost ] && [ "$5" = list ] || exit 2
  printf 'lab\tonline\tb1\tonline\tpresent\t5131:2007\t\t1-1\n'
  printf 'lab\tonline\tb2\toffline\tabsent\t5131:2007\t\t1-2\n'
  printf 'far\toffline\t\t\t\t\t\t\n'
  exit 0
fi
[ "$1" = list ] || exit 2
printf '/dev/hidraw0\t5131:2007\tMaker\tBoard\tA1\t1-1.4\n'
printf '/dev/hidraw1\t5131:2007\tMaker\tBoard\t\t3-2\n'
printf '/dev/hidraw2\t5131:2007\tMaker\tBoard\tB2\t\n'
LIST
chmod +x "$stub/relayctl"

failed=0
# line typed so far (the cursor at its end) | the completions expected, sorted
cases=(
  "relayctl |all chase list pulse set set-serial state watch"
  "relayctl s|set set-serial state"
  "relayctl se|set set-serial"
  "relayctl set |1 10 11 12 13 14 15 16 2 3 4 5 6 7 8 9"
  "relayctl set 3 |off on"
  "relayctl set 3 on 1|1 10 11 12 13 14 15 16"
  "relayctl all |off on"
  "relayctl all on |"
  "relayctl pulse |1 10 11 12 13 14 15 16 2 3 4 5 6 7 8 9"
  "relayctl pulse 2 |"
  "relayctl --vid 5131 se|set set-serial"
  "relayctl --kind |16c0:05df 5131:2007"
  "relayctl --kind 16c0:05df set |1 10 11 12 13 14 15 16 2 3 4 5 6 7 8 9"
  "relayctl set-serial ABCDE --y|--yes"
  "relayctl state --|--json --kind --path --pid --port --serial --vid"
  "relayctl --serial |A1 B2"
  "relayctl --port |1-1.4 3-2"
  "relayctl --port 3-2 all o|off on"
  "relayctl list --|--json"
  "relayctl watch --|--json --kind --pid --vid"
  "relayctl chase --c|--cycles"
  "relayctl --j|--json"
  "relayctl --br|--broker"
  "relayctl --broker |mqtt://localhost mqtts://localhost"
  "relayctl --broker mqtt://localhost |all chase list pulse set"
  "relayctl --broker mqtt://localhost --board |lab/b1 lab/b2"
  "relayctl --broker mqtt://localhost --board lab/b1 set 2 |off on"
  "relayctl --broker mqtt://localhost --board lab/b1 --t|--timeout --topic-root"
  "relayctl --broker mqtt://localhost list --|--ca-file --cert-file --json --key-file --password-file --timeout --topic-root --username"
)
for entry in "${cases[@]}"; do
  line=${entry%%|*}
  expected=${entry#*|}
  got=$(PATH="$stub:$PATH" LINE="$line" bash --norc --noprofile -c '
    source '"$helpers"'
    source '"$completion"'
    read -r -a COMP_WORDS <<<"$LINE"
    [[ $LINE == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$LINE
    COMP_POINT=${#LINE}
    _relayctl relayctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sed "/^$/d" | sort | tr "\n" " " | sed "s/ $//"
  ' 2>&1)
  if [[ $got != "$expected" ]]; then
    echo "FAIL: '$line': got '$got', expected '$expected'"
    failed=1
  fi
done
[[ $failed -eq 0 ]] && echo "relayctl completion: ok"
exit $failed
