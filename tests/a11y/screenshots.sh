#!/usr/bin/env bash
# The pictures of the main window in docs/, taken from the real panel:
#
#   tests/a11y/screenshots.sh PANEL SETTINGS [OUTDIR]
#
# PANEL is the relaydesk executable of a build, SETTINGS the settings file
# that build configured (BUILD/packaging/relaydesk.ini), OUTDIR where
# screenshot-light.png and screenshot-dark.png go (default: docs/ of the
# tree). The panel runs on an X server of its own (Xvfb) in the Fusion style,
# in English, once on Qt's own light palette and once on a dark one that a
# desktop gives it the way KDE Plasma does: a kdeglobals file with a dark
# colour scheme, read by Qt's KDE platform theme. Tab is pressed once, so
# the focus frame shows on the toolbar's second button. log-record.png (light)
# and log-record-dark.png show the log as a test record: times shown, every
# relay switched on without a board, the log saved as CSV through the file
# dialog (the status bar says where it went) and the find bar open below the
# log on "open". Needs Xvfb, xdotool and ImageMagick's import.
set -euo pipefail

panel=$(realpath "$1")
settings=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
out=$(realpath "${3:-$here/../../docs}")

for tool in Xvfb xdotool import; do
  command -v "$tool" >/dev/null || { echo "screenshots: $tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/relaydesk-screenshots.XXXXXX")
chmod 700 "$work"
xvfb=
cleanup() {
  [[ -n $xvfb ]] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Nothing of the caller's desktop: buses, display, configuration.
unset DISPLAY WAYLAND_DISPLAY AT_SPI_BUS_ADDRESS DBUS_SESSION_BUS_ADDRESS SESSION_MANAGER \
      QT_QPA_PLATFORM QT_QPA_PLATFORMTHEME QT_STYLE_OVERRIDE XDG_CURRENT_DESKTOP KDE_SESSION_VERSION
export XDG_RUNTIME_DIR=$work

Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
[[ -s $work/display ]] || { echo "screenshots: Xvfb did not come up" >&2; exit 1; }
display=:$(head -n1 "$work/display")

mkdir "$work/panel"
cp "$panel" "$work/panel/relaydesk"
{ printf '[language]\nLanguage=eng\n\n'; cat "$settings"; } >"$work/panel/relaydesk.ini"

# A dark colour scheme as Plasma writes it (Breeze Dark's colours).
mkdir -p "$work/dark/.config"
cat >"$work/dark/.config/kdeglobals" <<'EOF'
[Colors:Window]
BackgroundNormal=49,54,59
ForegroundNormal=239,240,241
ForegroundInactive=189,195,199

[Colors:View]
BackgroundNormal=35,38,41
BackgroundAlternate=49,54,59
ForegroundNormal=239,240,241

[Colors:Button]
BackgroundNormal=49,54,59
ForegroundNormal=239,240,241

[Colors:Selection]
BackgroundNormal=61,174,233
ForegroundNormal=239,240,241

[Colors:Tooltip]
BackgroundNormal=49,54,59
ForegroundNormal=239,240,241
EOF
mkdir -p "$work/light/.config"

# window_of PID [OTHER_THAN]: the newest visible window of process PID that
# is not OTHER_THAN, waited for up to ten seconds; empty when none came.
window_of() {
  local pid=$1 other=${2:-} window=''
  for _ in $(seq 100); do
    window=$(DISPLAY=$display xdotool search --onlyvisible --pid "$pid" 2>/dev/null | grep -vx "${other:-none}" | tail -n1 || true)
    [[ -n $window ]] && break
    sleep 0.1
  done
  echo "$window"
}

# capture PID WINDOW FILE: the window's picture as FILE; then the panel PID
# is ended.
capture() {
  local pid=$1 window=$2 file=$3
  DISPLAY=$display import -window "$window" "$file"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "screenshots: $file"
}

# shoot NAME HOME [VAR=VALUE...]: starts the panel, presses Tab, takes the
# window's picture as OUTDIR/screenshot-NAME.png and ends the panel.
shoot() {
  local name=$1 home=$2; shift 2
  env DISPLAY="$display" QT_QPA_PLATFORM=xcb HOME="$home" XDG_CONFIG_HOME="$home/.config" "$@" \
    "$work/panel/relaydesk" -style Fusion >"$work/$name.log" 2>&1 &
  local pid=$! window
  window=$(window_of "$pid")
  [[ -n $window ]] || { echo "screenshots: the panel's window did not appear" >&2; cat "$work/$name.log" >&2; exit 1; }
  # Let the window settle: its first paint and the start's log line.
  sleep 1
  DISPLAY=$display xdotool windowfocus --sync "$window"
  DISPLAY=$display xdotool key Tab
  sleep 0.5
  capture "$pid" "$window" "$out/screenshot-$name.png"
}

# shoot_log NAME FILE HOME [VAR=VALUE...]: the log's picture as OUTDIR/FILE.
shoot_log() {
  local name=$1 file=$2 home=$3; shift 3
  mkdir -p "$work/log-$name"
  cp "$work/panel/relaydesk" "$work/log-$name/relaydesk"
  { printf '[log]\nShowTimes=1\n\n'; cat "$work/panel/relaydesk.ini"; } >"$work/log-$name/relaydesk.ini"
  env DISPLAY="$display" QT_QPA_PLATFORM=xcb HOME="$home" XDG_CONFIG_HOME="$home/.config" "$@" \
    "$work/log-$name/relaydesk" -style Fusion >"$work/log-$name.log" 2>&1 &
  local pid=$! window dialog
  window=$(window_of "$pid")
  [[ -n $window ]] || { echo "screenshots: the panel's window did not appear" >&2; cat "$work/log-$name.log" >&2; exit 1; }
  sleep 1
  DISPLAY=$display xdotool windowfocus --sync "$window"
  # Every relay on: with no board, each logs its failure.
  DISPLAY=$display xdotool key ctrl+1
  sleep 0.3
  # Saved through the file dialog, with the name typed as a user does.
  DISPLAY=$display xdotool key ctrl+s
  dialog=$(window_of "$pid" "$window")
  [[ -n $dialog ]] || { echo "screenshots: the save dialog did not appear" >&2; exit 1; }
  DISPLAY=$display xdotool windowfocus --sync "$dialog"
  DISPLAY=$display xdotool type --delay 20 "$home/burn-in.csv"
  DISPLAY=$display xdotool key Return
  for _ in $(seq 100); do [[ -s $home/burn-in.csv ]] && break; sleep 0.1; done
  [[ -s $home/burn-in.csv ]] || { echo "screenshots: the log was not saved" >&2; exit 1; }
  sleep 0.5
  DISPLAY=$display xdotool windowfocus --sync "$window"
  DISPLAY=$display xdotool key ctrl+f
  DISPLAY=$display xdotool type --delay 20 "open"
  DISPLAY=$display xdotool key Return
  sleep 0.5
  capture "$pid" "$window" "$out/$file"
}

shoot light "$work/light"
shoot dark "$work/dark" XDG_CURRENT_DESKTOP=KDE KDE_SESSION_VERSION=5
shoot_log light log-record.png "$work/light"
shoot_log dark log-record-dark.png "$work/dark" XDG_CURRENT_DESKTOP=KDE KDE_SESSION_VERSION=5
