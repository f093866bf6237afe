#!/usr/bin/env bash
# Checks that the tree keeps its style, and fails on anything that does not:
#   - every tracked C++ file (*.cpp, *.h) is as clang-format makes it with the
#     committed .clang-format;
#   - clang-tidy with the committed .clang-tidy finds nothing in any tracked
#     source file the build compiles, nor in the project's headers they
#     include (HeaderFilterRegex).
#   scripts/style.sh [BUILD_DIR]     (default build-test)
# BUILD_DIR is a configured plain build: clang-tidy reads its
# compile_commands.json and the headers it generated (moc, uic, BuildInfo.h),
# so the build runs first. The files are checked side by side, one clang-tidy
# a core.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-test}
jobs=${STYLE_JOBS:-$(nproc)}
status=0

for tool in clang-format clang-tidy python3 git; do
  if ! command -v "$tool" >/dev/null; then
    echo "style: no $tool (scripts/deps.sh test installs it)" >&2
    exit 2
  fi
done
if [[ ! -f "$build/compile_commands.json" ]]; then
  echo "style: no $build/compile_commands.json: configure and build $build first" >&2
  exit 2
fi

echo "== clang-format"
mapfile -t sources < <(git ls-files -- '*.cpp' '*.h')
# --dry-run names each line clang-format would change; --Werror makes that a failure.
if ! printf '%s\0' "${sources[@]}" | xargs -0 -P "$jobs" -n 16 clang-format --dry-run --Werror; then
  echo "style: the files above differ from what clang-format makes of them (clang-format -i FILE)"
  status=1
fi

echo "== clang-tidy"
# The tracked sources the build compiles; what it generated (moc, rcc) is
# not ours to tidy.
top=$(pwd -P)
mapfile -t compiled < <(python3 - "$build/compile_commands.json" "$top" <<'EOF'
import json, os, sys
database, top = sys.argv[1], sys.argv[2]
files = set()
for entry in json.load(open(database)):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    files.add(os.path.relpath(path, top))
for path in sorted(files):
    print(path)
EOF
)
mapfile -t tracked < <(git ls-files -- '*.cpp')
mapfile -t checked < <(comm -12 <(printf '%s\n' "${compiled[@]}") <(printf '%s\n' "${tracked[@]}" | sort))
if [[ ${#checked[@]} -eq 0 ]]; then
  echo "style: $build compiles none of the tracked sources" >&2
  exit 2
fi
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# Each file's findings go to a log of its own, shown once every file is done,
# in the order of the file names, so that parallel runs do not mix lines.
tidy_one() {
  local log
  log=$1/$(printf '%s' "$3" | tr '/' '%').log
  clang-tidy -p "$2" --quiet --warnings-as-errors='*' "$3" >"$log" 2>&1 && rm -f "$log"
  return 0
}
export -f tidy_one
start=$SECONDS
printf '%s\0' "${checked[@]}" | xargs -0 -P "$jobs" -n 1 bash -c 'tidy_one "$@"' _ "$logs" "$build"
failed=0
for file in "${checked[@]}"; do
  log=$logs/$(printf '%s' "$file" | tr '/' '%').log
  if [[ -f "$log" ]]; then
    # The "N warnings generated." lines say nothing the findings do not.
    grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$log" || true
    failed=$((failed + 1))
  fi
done
echo "clang-tidy: ${#checked[@]} files in $((SECONDS - start)) s on $jobs jobs, findings in $failed"
[[ $failed -eq 0 ]] || status=1
exit $status
