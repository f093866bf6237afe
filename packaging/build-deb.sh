# Sourced by the package checks: build_deb BUILD-DIR OUT-DIR writes the .deb
# of a built tree into OUT-DIR with cpack and sets $deb to its path; on a
# failure it prints cpack's log and exits the check with 1.
build_deb() {
  local build=$1 out=$2
  if ! cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out.cpack.log" 2>&1; then
    cat "$out.cpack.log" >&2
    echo "FAIL: cpack failed" >&2
    exit 1
  fi
  deb=$(ls "$out"/*.deb 2>/dev/null | head -n 1)
  [[ -n $deb ]] || { echo "FAIL: cpack wrote no .deb" >&2; exit 1; }
}
