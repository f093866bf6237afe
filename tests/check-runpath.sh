#!/usr/bin/env bash
# The library search paths of the programs in a tree. An empty entry in a
# program's RUNPATH or RPATH (":", "a::b", a leading or trailing colon)
# makes the loader look for its libraries in whatever folder it is started
# from; no program may carry one. With --none, as for an installed tree, no
# program may carry a search path at all: the installed programs find their
# libraries in the system's folders.
#   check-runpath.sh [--none] FOLDER...
# Every ELF program and shared library under the folders is read; the check
# fails when it finds none.
set -uo pipefail

none=0
if [[ ${1:-} == --none ]]; then
  none=1
  shift
fi
if [[ $# -eq 0 ]]; then
  echo "usage: $0 [--none] FOLDER..." >&2
  exit 2
fi

failed=0
checked=0
while IFS= read -r -d '' file; do
  # Only ELF files: the magic number is 7f 'E' 'L' 'F'.
  [[ $(head -c 4 "$file" | od -An -tx1 | tr -d ' \n') == 7f454c46 ]] || continue
  dynamic=$(readelf -d "$file" 2>/dev/null) || continue
  # Relocatable objects and static archives have no dynamic section.
  grep -q 'There is no dynamic section' <<<"$dynamic" && continue
  [[ -n $dynamic ]] || continue
  checked=$((checked + 1))
  while IFS= read -r line; do
    # "0x... (RUNPATH)  Library runpath: [a:b]"
    kind=$(sed -E 's/.*\((RUNPATH|RPATH)\).*/\1/' <<<"$line")
    path=$(sed -E 's/.*: \[(.*)\]$/\1/' <<<"$line")
    if [[ $none -eq 1 ]]; then
      echo "FAIL: $file: $kind [$path]: an installed program carries no search path"
      failed=1
    elif [[ -z $path || $path == :* || $path == *: || $path == *::* ]]; then
      echo "FAIL: $file: $kind [$path] has an empty entry (the current folder)"
      failed=1
    fi
  done < <(grep -E '\((RUNPATH|RPATH)\)' <<<"$dynamic")
done < <(find "$@" -type f -perm -u+x -print0)

if [[ $checked -eq 0 ]]; then
  echo "FAIL: no program under $*"
  exit 1
fi
echo "$checked programs checked"
exit $failed
