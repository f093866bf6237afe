#!/usr/bin/env bash
# Checks manual pages as man shows them:
# - groff formats each without a warning (an unknown macro, a font escape
#   left open, a line it cannot break), since man shows the page anyway and
#   the fault only shows as garbled text,
# - the title line names the page and section its file name says
#   (NAME.SECTION), so `man SECTION NAME` finds what it is about,
# - the NAME section starts with the page's name and "\-", which whatis and
#   apropos read.
#
#   check-man-pages.sh PAGE...
# Exit code 77 (skipped) without groff (package groff-base).
set -uo pipefail

command -v groff >/dev/null || { echo "groff is not installed (package groff-base): skipped"; exit 77; }
status=0
for page in "$@"; do
  file=$(basename -- "$page")
  name=${file%.*} section=${file##*.}
  warnings=$(LC_ALL=C.UTF-8 groff -ww -b -z -man -Tutf8 "$page" 2>&1)
  if [[ -n $warnings ]]; then
    echo "FAIL: $file: groff warns:" >&2
    echo "$warnings" >&2
    status=1
  fi
  # .TH NAME SECTION ..., the name in capitals with its dashes escaped.
  read -r _ title_name title_section _ < <(grep -m1 '^\.TH ' "$page")
  want=$(tr '[:lower:]' '[:upper:]' <<<"$name" | sed 's/-/\\-/g')
  if [[ $title_name != "$want" || $title_section != "$section" ]]; then
    echo "FAIL: $file: the title line is '.TH $title_name $title_section', expected '.TH $want $section'" >&2
    status=1
  fi
  first=$(sed -n '/^\.SH NAME/{n;p;q}' "$page")
  if [[ $first != "${name//-/\\-} \\- "* ]]; then
    echo "FAIL: $file: the NAME section starts '$first', not '${name//-/\\-} \\- ...'" >&2
    status=1
  fi
done
(( status == 0 )) && echo "manual pages: $# ok"
exit $status
