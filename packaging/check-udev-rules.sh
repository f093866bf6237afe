#!/usr/bin/env bash
# Checks the udev rule that gives the seat user and the group of the boards
# access to the relay boards.
#
#   check-udev-rules.sh RULES-FILE VENDOR PRODUCT GROUP
#       udevadm verify when the installed udev has it; in any case a check of
#       the file's syntax and of what it matches and grants:
#       - each line that is not blank or a comment is a comma-separated list
#         of KEY==/KEY!=/KEY+=/KEY-=/KEY:=/KEY= "value" pairs,
#       - the keys are exactly SUBSYSTEM=="hidraw", ATTRS{idVendor}=="VENDOR",
#         ATTRS{idProduct}=="PRODUCT", TAG+="uaccess", GROUP="GROUP" and
#         MODE="0660", the IDs as four lower-case hexadecimal digits (udev
#         compares them as text): the seat user by the tag, the group by
#         owner and mode, nobody else,
#       - no OWNER: the node stays root's,
#       - the file's number is below 70, so 73-seat-late.rules applies the tag.
#   check-udev-rules.sh --self-test
#       runs the check on broken rules, each of which it must refuse for the
#       reason given with it.
set -uo pipefail

fail() {
  echo "$rules: $*" >&2
  failed=1
}

check_syntax_and_keys() {
  local vendor=$1 product=$2 group=$3
  local number=0 rule_lines=0 line rest key op value
  local pair_re='^[[:space:]]*([A-Z_]+(\{[A-Za-z0-9_]+\})?)[[:space:]]*(==|!=|\+=|-=|:=|=)[[:space:]]*"([^"]*)"[[:space:]]*(,(.*))?$'

  local base
  base=$(basename -- "$rules")
  if [[ ! $base =~ ^([0-9]+)-.*\.rules$ ]]; then
    fail "the file name must be NN-name.rules"
  elif (( 10#${BASH_REMATCH[1]} >= 70 )); then
    fail "number ${BASH_REMATCH[1]} is not below 70: 73-seat-late.rules runs before it and never sees its uaccess tag"
  fi

  while IFS= read -r line || [[ -n $line ]]; do
    number=$((number + 1))
    [[ $line =~ ^[[:space:]]*(#.*)?$ ]] && continue
    if [[ $line == *'\' ]]; then
      fail "line $number: continued lines are not expected here"
      continue
    fi
    rule_lines=$((rule_lines + 1))
    declare -A seen=()
    local broken=0
    rest=$line
    while [[ -n ${rest//[[:space:]]/} ]]; do
      if [[ ! $rest =~ $pair_re ]]; then
        fail "line $number: not a KEY==\"value\" list at: ${rest}"
        broken=1
        break
      fi
      key=${BASH_REMATCH[1]} op=${BASH_REMATCH[3]} value=${BASH_REMATCH[4]}
      rest=${BASH_REMATCH[6]}
      if [[ -n ${BASH_REMATCH[5]} && -z ${rest//[[:space:]]/} ]]; then
        fail "line $number: a comma ends the line"
      fi
      if [[ -n ${seen[$key]+x} ]]; then
        fail "line $number: $key given twice"
      fi
      seen[$key]=1
      case "$key" in
        SUBSYSTEM)
          [[ $op == '==' && $value == hidraw ]] || fail "line $number: expected SUBSYSTEM==\"hidraw\", found SUBSYSTEM$op\"$value\"" ;;
        'ATTRS{idVendor}'|'ATTRS{idProduct}')
          local want=$vendor
          [[ $key == 'ATTRS{idProduct}' ]] && want=$product
          if [[ $op != '==' ]]; then
            fail "line $number: $key must be matched with =="
          elif [[ ! $value =~ ^[0-9a-f]{4}$ ]]; then
            fail "line $number: $key \"$value\" is not four lower-case hexadecimal digits"
          elif [[ $value != "$want" ]]; then
            fail "line $number: $key is \"$value\", expected \"$want\""
          fi ;;
        TAG)
          [[ $op == '+=' && $value == uaccess ]] || fail "line $number: expected TAG+=\"uaccess\", found TAG$op\"$value\"" ;;
        GROUP)
          [[ $op == '=' && $value == "$group" ]] || fail "line $number: expected GROUP=\"$group\", found GROUP$op\"$value\"" ;;
        MODE)
          # Read and write for owner (root) and group, nothing for others:
          # the bridge writes frames, and nobody else may open the node.
          [[ $op == '=' && $value == 0660 ]] || fail "line $number: expected MODE=\"0660\", found MODE$op\"$value\"" ;;
        OWNER)
          fail "line $number: $key$op\"$value\": the node stays root's; access is granted by the uaccess tag and the group only" ;;
        *)
          fail "line $number: unexpected key $key" ;;
      esac
    done
    local k
    for k in SUBSYSTEM 'ATTRS{idVendor}' 'ATTRS{idProduct}' TAG GROUP MODE; do
      (( broken )) || [[ -n ${seen[$k]+x} ]] || fail "line $number: $k is missing, so the rule matches or grants too much or too little"
    done
    unset seen
  done <"$rules"
  (( rule_lines > 0 )) || fail "no rule in the file"
}

check_file() {
  rules=$1
  failed=0
  if [[ ! -r $rules ]]; then
    fail "cannot be read"
    return 1
  fi
  check_syntax_and_keys "$2" "$3" "$4"
  return $failed
}

self_test() {
  local status=0
  dir=$(mktemp -d) || exit 1
  trap 'rm -rf "$dir"' EXIT
  local match='SUBSYSTEM=="hidraw", ATTRS{idVendor}=="5131", ATTRS{idProduct}=="2007"'
  local grant='GROUP="relaydesk", MODE="0660"'
  local good="$match"', TAG+="uaccess", '"$grant"
  # name|file name|what the refusal must say|rule line; each must be refused,
  # and for that reason.
  local cases=(
    'world-writable mode|60-x.rules|MODE="0660"|'"$match"', TAG+="uaccess", GROUP="relaydesk", MODE="0666"'
    'world-writable mode alone|60-x.rules|TAG is missing|'"$match"', MODE="0666"'
    'world-readable mode|60-x.rules|MODE="0660"|'"$match"', TAG+="uaccess", GROUP="relaydesk", MODE="0664"'
    'group may only read|60-x.rules|MODE="0660"|'"$match"', TAG+="uaccess", GROUP="relaydesk", MODE="0640"'
    'mode without the group|60-x.rules|GROUP is missing|'"$match"', TAG+="uaccess", MODE="0660"'
    'group without the mode|60-x.rules|MODE is missing|'"$match"', TAG+="uaccess", GROUP="relaydesk"'
    'other group|60-x.rules|GROUP="relaydesk"|'"$match"', TAG+="uaccess", GROUP="plugdev", MODE="0660"'
    'group matched, not assigned|60-x.rules|GROUP="relaydesk"|'"$match"', TAG+="uaccess", GROUP=="relaydesk", MODE="0660"'
    'owner set|60-x.rules|stays root|'"$good"', OWNER="relaydesk-mqtt"'
    'group without the seat tag|60-x.rules|TAG is missing|'"$match"', '"$grant"
    'upper-case vendor|60-x.rules|lower-case|SUBSYSTEM=="hidraw", ATTRS{idVendor}=="5A31", ATTRS{idProduct}=="2007", TAG+="uaccess", '"$grant"
    'vendor with 0x|60-x.rules|lower-case|SUBSYSTEM=="hidraw", ATTRS{idVendor}=="0x5131", ATTRS{idProduct}=="2007", TAG+="uaccess", '"$grant"
    'other product|60-x.rules|expected "2007"|SUBSYSTEM=="hidraw", ATTRS{idVendor}=="5131", ATTRS{idProduct}=="2008", TAG+="uaccess", '"$grant"
    'no product match|60-x.rules|idProduct} is missing|SUBSYSTEM=="hidraw", ATTRS{idVendor}=="5131", TAG+="uaccess", '"$grant"
    'every subsystem|60-x.rules|SUBSYSTEM is missing|ATTRS{idVendor}=="5131", ATTRS{idProduct}=="2007", TAG+="uaccess", '"$grant"
    'usb subsystem|60-x.rules|SUBSYSTEM=="hidraw"|SUBSYSTEM=="usb", ATTRS{idVendor}=="5131", ATTRS{idProduct}=="2007", TAG+="uaccess", '"$grant"
    'tag assigned, not added|60-x.rules|TAG+="uaccess"|'"$match"', TAG="uaccess", '"$grant"
    'no uaccess|60-x.rules|TAG is missing|'"$match"', '"$grant"
    'match by assignment|60-x.rules|SUBSYSTEM=="hidraw"|SUBSYSTEM="hidraw", ATTRS{idVendor}=="5131", ATTRS{idProduct}=="2007", TAG+="uaccess", '"$grant"
    'unquoted value|60-x.rules|not a KEY|SUBSYSTEM==hidraw, ATTRS{idVendor}=="5131", ATTRS{idProduct}=="2007", TAG+="uaccess", '"$grant"
    'missing comma|60-x.rules|not a KEY|SUBSYSTEM=="hidraw" ATTRS{idVendor}=="5131", ATTRS{idProduct}=="2007", TAG+="uaccess", '"$grant"
    'trailing comma|60-x.rules|a comma ends the line|'"$good"','
    'mode given twice|60-x.rules|MODE given twice|'"$good"', MODE="0660"'
    'number after seat-late|75-x.rules|not below 70|'"$good"
    'no number|x.rules|NN-name.rules|'"$good"
    'empty file|60-x.rules|no rule in the file|# only a comment'
  )
  local entry name file reason line
  for entry in "${cases[@]}"; do
    IFS='|' read -r name file reason line <<<"$entry"
    mkdir -p "$dir/$name" && printf '# a rule\n%s\n' "$line" >"$dir/$name/$file"
    if check_file "$dir/$name/$file" 5131 2007 relaydesk 2>"$dir/$name/why"; then
      echo "not refused: $name: $line" >&2
      status=1
    elif ! grep -qF -- "$reason" "$dir/$name/why"; then
      echo "refused for another reason than '$reason': $name: $(tr '\n' ' ' <"$dir/$name/why")" >&2
      status=1
    elif [[ -n ${VERBOSE:-} ]]; then
      echo "$name: $(tr '\n' ' ' <"$dir/$name/why")"
    fi
  done
  mkdir -p "$dir/good" && printf '# a rule\n\n%s\n' "$good" >"$dir/good/60-x.rules"
  if ! check_file "$dir/good/60-x.rules" 5131 2007 relaydesk; then
    echo "refused a correct rule" >&2
    status=1
  fi
  if check_file "$dir/good/60-x.rules" 5131 2007 plugdev 2>/dev/null; then
    echo "accepted a rule for the group relaydesk where plugdev was asked for" >&2
    status=1
  fi
  (( status == 0 )) && echo "the check refuses each of ${#cases[@]} broken rules and accepts a correct one"
  return $status
}

if [[ ${1:-} == --self-test ]]; then
  self_test
  exit $?
fi
if [[ $# -ne 4 ]]; then
  echo "usage: $0 RULES-FILE VENDOR PRODUCT GROUP | --self-test" >&2
  exit 2
fi

status=0
if command -v udevadm >/dev/null && udevadm verify --help >/dev/null 2>&1; then
  udevadm verify "$1" || status=1
else
  echo "udevadm verify is not available here (it came with systemd 253); checking the rule's syntax and keys only"
fi
check_file "$1" "$2" "$3" "$4" || status=1
(( status == 0 )) && echo "$1: ok"
exit $status
