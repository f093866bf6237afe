#!/usr/bin/env bash
# Installs a built tree into a scratch folder and checks the layout an
# installed panel relies on:
# - the executable in libexec/relaydesk/, its settings file beside it, and
#   bin/relaydesk a relative symbolic link to it (the panel finds its
#   settings file beside the link's target, not beside the link),
# - desktop entry, icons (the SVG and each PNG at its size), AppStream
#   metainfo and udev rule where the desktop and udev look for them,
# - nothing writable by everyone.
# Then the installed tree is validated with appstreamcli validate-tree, which
# also checks that the metainfo, the desktop entry and the icon agree.
#
#   check-install.sh BUILD-DIR APP-ID UDEV-RULES-DIR SHIPPED-SETTINGS SIZE...
# UDEV-RULES-DIR as configured: relative to the prefix, or absolute.
set -uo pipefail

build=$1 app_id=$2 rules_dir=$3 shipped=$4
shift 4
sizes=("$@")

stage=$(mktemp -d) || exit 1
trap 'rm -rf "$stage"' EXIT
prefix=$stage/usr
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

if ! cmake --install "$build" --prefix "$prefix" >"$stage/install.log" 2>&1; then
  cat "$stage/install.log" >&2
  fail "cmake --install failed"
  exit 1
fi

[[ $rules_dir == /* ]] && rules_dir=$stage$rules_dir || rules_dir=$prefix/$rules_dir
exe=$prefix/libexec/relaydesk/relaydesk
link=$prefix/bin/relaydesk

[[ -f $exe && -x $exe ]] || fail "no executable at libexec/relaydesk/relaydesk"
if [[ ! -L $link ]]; then
  fail "bin/relaydesk is not a symbolic link"
else
  target=$(readlink "$link")
  [[ $target == /* ]] && fail "bin/relaydesk points to the absolute path $target; it must be relative to move with the prefix"
  [[ $(readlink -f "$link") == "$(readlink -f "$exe")" ]] || fail "bin/relaydesk points to $target, not to the executable"
fi

settings=$prefix/libexec/relaydesk/relaydesk.ini
if [[ ! -f $settings ]]; then
  fail "no settings file beside the executable"
else
  cmp -s "$settings" "$shipped" || fail "the installed settings file differs from the shipped one"
  [[ $(stat -c %a "$settings") == 644 ]] || fail "the settings file has mode $(stat -c %a "$settings"), expected 644"
fi

desktop=$prefix/share/applications/$app_id.desktop
[[ -f $desktop ]] || fail "no desktop entry $app_id.desktop"
[[ -f $prefix/share/metainfo/$app_id.metainfo.xml ]] || fail "no metainfo $app_id.metainfo.xml"
[[ -f $rules_dir/60-relaydesk.rules ]] || fail "no udev rule in $rules_dir"

icons=$prefix/share/icons/hicolor
[[ -f $icons/scalable/apps/relaydesk.svg ]] || fail "no scalable icon"
for size in "${sizes[@]}"; do
  png=$icons/${size}x${size}/apps/relaydesk.png
  if [[ ! -f $png ]]; then
    fail "no ${size}x${size} icon"
    continue
  fi
  # The PNG signature, then the IHDR chunk with width and height (big-endian).
  header=$(od -An -tx1 -N24 "$png" | tr -d ' \n')
  [[ ${header:0:16} == 89504e470d0a1a0a ]] || fail "${size}x${size} icon is not a PNG file"
  width=$((16#${header:32:8})) height=$((16#${header:40:8}))
  [[ $width == "$size" && $height == "$size" ]] || fail "${size}x${size} icon is ${width}x${height}"
done

# Icon=, the desktop file's name and the metainfo's launchable must agree.
icon_name=$(sed -n 's/^Icon=//p' "$desktop" 2>/dev/null)
[[ $icon_name == relaydesk ]] || fail "the desktop entry names the icon '$icon_name', not relaydesk"

open=$(find "$stage" -perm -0002 ! -type l -print)
[[ -n $open ]] && fail "writable by everyone: $open"

if command -v appstreamcli >/dev/null; then
  echo "appstreamcli validate-tree --no-net"
  appstreamcli validate-tree --no-net "$stage" || fail "appstreamcli validate-tree found errors"
else
  echo "appstreamcli is not installed (scripts/deps.sh test installs it): validate-tree skipped"
fi

(( failed == 0 )) && echo "install layout: ok"
exit $failed
