#!/usr/bin/env bash
# Checks the udev rule that gives the seat user and the group of the boards
# access to the relay boards.
#
#   check-udev-rules.sh RULES-FILE GROUP BOARD...
#       BOARD is VENDOR:PRODUCT, or VENDOR:PRODUCT:PRODUCT-STRING for a pair
#       of IDs that other devices share too, whose boards are told apart by
#       their USB product string (a udev glob). udevadm verify when the
#       installed udev has it; in any case a check of the file's syntax and
#       of what it matches and grants:
#       - each line that is not blank or a comment is a comma-separated list
#         of KEY==/KEY!=/KEY+=/KEY-=/KEY:=/KEY= "value" pairs,
#       - the keys are exactly SUBSYSTEM=="hidraw", ATTRS{idVendor}=="VENDOR",
#         ATTRS{idProduct}=="PRODUCT", ATTRS{product}=="PRODUCT-STRING" where
#         the board has one, TAG+="uaccess", GROUP="GROUP" and MODE="0660",
#         the IDs as four lower-case hexadecimal digits (udev compares them
#         as text): the seat user by the tag, the group by owner and mode,
#         nobody else,
#       - one line for each board, none for anything else,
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
  local group=$1
  shift
  local -a boards=("$@")
  local -A lines_of=()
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
    declare -A seen=() ids=()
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
          if [[ $op != '==' ]]; then
            fail "line $number: $key must be matched with =="
          elif [[ ! $value =~ ^[0-9a-f]{4}$ ]]; then
            fail "line $number: $key \"$value\" is not four lower-case hexadecimal digits"
          else
            ids[$key]=$value
          fi ;;
        'ATTRS{product}')
          if [[ $op != '==' ]]; then
            fail "line $number: $key must be matched with =="
          else
            ids[$key]=$value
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
    if (( !broken )) && [[ -n ${ids['ATTRS{idVendor}']+x} && -n ${ids['ATTRS{idProduct}']+x} ]]; then
      match_board "$number" "${ids['ATTRS{idVendor}']}" "${ids['ATTRS{idProduct}']}" "${ids['ATTRS{product}']-}" \
        "${ids['ATTRS{product}']+x}"
    fi
    unset seen ids
  done <"$rules"
  (( rule_lines > 0 )) || fail "no rule in the file"
  local board
  for board in "${boards[@]}"; do
    [[ -n ${lines_of[$board]+x} ]] || fail "no rule for the board $board"
  done
}

# The board a rule line is for: its IDs name one of the boards, with the
# product string that board asks for, and no other line names it.
match_board() {
  local number=$1 vendor=$2 product=$3 string=$4 has_string=$5
  local board want_string
  for board in "${boards[@]}"; do
    [[ $board == "$vendor:$product" || $board == "$vendor:$product:"* ]] || continue
    want_string=${board#"$vendor:$product"}
    want_string=${want_string#:}
    if [[ -z $want_string && -n $has_string ]]; then
      fail "line $number: ATTRS{product} is not expected for $vendor:$product"
    elif [[ -n $want_string && -z $has_string ]]; then
      fail "line $number: ATTRS{product}==\"$want_string\" is missing: other devices share the IDs $vendor:$product"
    elif [[ -n $want_string && $string != "$want_string" ]]; then
      fail "line $number: ATTRS{product} is \"$string\", expected \"$want_string\""
    fi
    if [[ -n ${lines_of[$board]+x} ]]; then
      fail "line $number: a second rule for $vendor:$product (line ${lines_of[$board]})"
    fi
    lines_of[$board]=$number
    return
  done
  fail "line $number: the IDs $vendor:$product are no board's, expected one of ${boards[*]}"
}

check_file() {
  rules=$1
  failed=0
  if [[ ! -r $rules ]]; then
    fail "cannot be read"
    return 1
  fi
  shift
  check_syntax_and_keys "$@"
  return $failed
}

self_test() {
  local status=0
  dir=$(mktemp -d) || exit 1
  trap 'rm -rf "$dir"' EXIT
  local match='SUBSYSTEM=="hidraw", ATTRS{idVendor}=="5131", ATTRS{idProduct}=="2007"'
  local grant='GROUP="relaydesk", MODE="0660"'
  local good="$match"', TAG+="uaccess", '"$grant"
  local shared='SUBSYSTEM=="hidraw", ATTRS{idVendor}=="16c0", ATTRS{idProduct}=="05df", ATTRS{product}=="USBRelay[1-8]", TAG+="uaccess", '"$grant"
  local -a kinds=(5131:2007 '16c0:05df:USBRelay[1-8]')
  # name|file name|what the refusal must say|rule line; each must be refused,
  # and for that reason.
  local cases=(
    'world-writable mode|60-x.rules|MODE="0660"|one|'"$match"', TAG+="uaccess", GROUP="relaydesk", MODE="0666"'
    'world-writable mode alone|60-x.rules|TAG is missing|one|'"$match"', MODE="0666"'
    'world-readable mode|60-x.rules|MODE="0660"|one|'"$match"', TAG+="uaccess", GROUP="relaydesk", MODE="0664"'
    'group may only read|60-x.rules|MODE="0660"|one|'"$match"', TAG+="uaccess", GROUP="relaydesk", MODE="0640"'
    'mode without the group|60-x.rules|GROUP is missing|one|'"$match"', TAG+="uaccess", MODE="0660"'
    'group without the mode|60-x.rules|MODE is missing|one|'"$match"', TAG+="uaccess", GROUP="relaydesk"'
    'other group|60-x.rules|GROUP="relaydesk"|one|'"$match"', TAG+="uaccess", GROUP="plugdev", MODE="0660"'
    'group matched, not assigned|60-x.rules|GROUP="relaydesk"|one|'"$match"', TAG+="uaccess", GROUP=="relaydesk", MODE="0660"'
    'owner set|60-x.rules|stays root|one|'"$good"', OWNER="relaydesk-mqtt"'
    'group without the seat tag|60-x.rules|TAG is missing|one|'"$match"', '"$grant"
    'upper-case vendor|60-x.rules|lower-case|one|SUBSYSTEM=="hidraw", ATTRS{idVendor}=="5A31", ATTRS{idProduct}=="2007", TAG+="uaccess", '"$grant"
    'vendor with 0x|60-x.rules|lower-case|one|SUBSYSTEM=="hidraw", ATTRS{idVendor}=="0x5131", ATTRS{idProduct}=="2007", TAG+="uaccess", '"$grant"
    'other product|60-x.rules|no board|one|SUBSYSTEM=="hidraw", ATTRS{idVendor}=="5131", ATTRS{idProduct}=="2008", TAG+="uaccess", '"$grant"
    'no product match|60-x.rules|idProduct} is missing|one|SUBSYSTEM=="hidraw", ATTRS{idVendor}=="5131", TAG+="uaccess", '"$grant"
    'every subsystem|60-x.rules|SUBSYSTEM is missing|one|ATTRS{idVendor}=="5131", ATTRS{idProduct}=="2007", TAG+="uaccess", '"$grant"
    'usb subsystem|60-x.rules|SUBSYSTEM=="hidraw"|one|SUBSYSTEM=="usb", ATTRS{idVendor}=="5131", ATTRS{idProduct}=="2007", TAG+="uaccess", '"$grant"
    'tag assigned, not added|60-x.rules|TAG+="uaccess"|one|'"$match"', TAG="uaccess", '"$grant"
    'no uaccess|60-x.rules|TAG is missing|one|'"$match"', '"$grant"
    'match by assignment|60-x.rules|SUBSYSTEM=="hidraw"|one|SUBSYSTEM="hidraw", ATTRS{idVendor}=="5131", ATTRS{idProduct}=="2007", TAG+="uaccess", '"$grant"
    'unquoted value|60-x.rules|not a KEY|one|SUBSYSTEM==hidraw, ATTRS{idVendor}=="5131", ATTRS{idProduct}=="2007", TAG+="uaccess", '"$grant"
    'missing comma|60-x.rules|not a KEY|one|SUBSYSTEM=="hidraw" ATTRS{idVendor}=="5131", ATTRS{idProduct}=="2007", TAG+="uaccess", '"$grant"
    'trailing comma|60-x.rules|a comma ends the line|one|'"$good"','
    'mode given twice|60-x.rules|MODE given twice|one|'"$good"', MODE="0660"'
    'number after seat-late|75-x.rules|not below 70|one|'"$good"
    'no number|x.rules|NN-name.rules|one|'"$good"
    'empty file|60-x.rules|no rule in the file|one|# only a comment'
    'shared IDs without the product string|60-x.rules|ATTRS{product}=="USBRelay[1-8]" is missing|both|'"$good"'
SUBSYSTEM=="hidraw", ATTRS{idVendor}=="16c0", ATTRS{idProduct}=="05df", TAG+="uaccess", '"$grant"
    'other product string|60-x.rules|expected "USBRelay[1-8]"|both|'"$good"'
SUBSYSTEM=="hidraw", ATTRS{idVendor}=="16c0", ATTRS{idProduct}=="05df", ATTRS{product}=="*", TAG+="uaccess", '"$grant"
    'product string where none is asked|60-x.rules|not expected for 5131:2007|both|'"$match"', ATTRS{product}=="x", TAG+="uaccess", '"$grant"'
'"$shared"
    'product string given twice|60-x.rules|ATTRS{product} given twice|both|'"$good"'
'"$shared"', ATTRS{product}=="x"'
    'a board twice|60-x.rules|a second rule for 5131:2007|both|'"$good"'
'"$good"'
'"$shared"
    'a board without its rule|60-x.rules|no rule for the board 16c0:05df|both|'"$good"
  )
  local entry name file reason line
  for entry in "${cases[@]}"; do
    IFS='|' read -r -d '' name file reason which line <<<"$entry"
    local -a asked=(5131:2007)
    [[ $which == both ]] && asked=("${kinds[@]}")
    mkdir -p "$dir/$name" && printf '# a rule\n%s' "$line" >"$dir/$name/$file"
    if check_file "$dir/$name/$file" relaydesk "${asked[@]}" 2>"$dir/$name/why"; then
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
  if ! check_file "$dir/good/60-x.rules" relaydesk 5131:2007; then
    echo "refused a correct rule" >&2
    status=1
  fi
  mkdir -p "$dir/good-both" && printf '# rules\n%s\n\n%s\n' "$good" "$shared" >"$dir/good-both/60-x.rules"
  if ! check_file "$dir/good-both/60-x.rules" relaydesk "${kinds[@]}"; then
    echo "refused correct rules for both boards" >&2
    status=1
  fi
  if check_file "$dir/good/60-x.rules" plugdev 5131:2007 2>/dev/null; then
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
if [[ $# -lt 3 ]]; then
  echo "usage: $0 RULES-FILE GROUP BOARD... | --self-test" >&2
  exit 2
fi

status=0
if command -v udevadm >/dev/null && udevadm verify --help >/dev/null 2>&1; then
  udevadm verify "$1" || status=1
else
  echo "udevadm verify is not available here (it came with systemd 253); checking the rule's syntax and keys only"
fi
check_file "$@" || status=1
(( status == 0 )) && echo "$1: ok"
exit $status
