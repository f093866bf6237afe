#!/usr/bin/env bash
# The panel under assistive technology, on a real AT-SPI stack of its own:
#
#   run-a11y.sh PANEL WALKER SETTINGS
#
# starts a private session bus (dbus-daemon, a socket in a fresh folder), the
# accessibility bus with its registry on it (at-spi-bus-launcher; the
# registry is started by the accessibility bus when first asked for), an X
# server of its own (Xvfb: the offscreen platform has no AT-SPI bridge), and
# the panel (PANEL, the relaydesk executable) on the xcb platform with
# accessibility on; then WALKER (a11y_walk) asks every object the panel
# exposes and walks the Tab order with keys sent through the X server
# (xdotool). It does so twice, each time with a fresh panel on the shipped
# settings file (SETTINGS): in Chinese, the designed texts, as a portable
# panel starts without a language chosen, and in English. Then, on the same
# panel, the other language is chosen in the Options dialog with the keys a
# user presses, and the walker runs again: the window keeps its texts until
# the next start, and the names must still be the texts it shows. Nothing of
# the machine's own buses or display is used: the
# variables that could point there are cleared or set to ours, and only
# unix sockets in the fresh folder and Xvfb's own are involved.
#
# Every process started here runs in a process group of its own, ended when
# the script ends; the daemons also run under `timeout`, and the panel ends
# with its X server, so that nothing outlives a script that was killed.
#
# Exit code 0 when the walker passed and the panel is still running, 77
# (skipped) when a tool is missing, 1 otherwise.
set -euo pipefail

panel=$1
walker=$2
settings=${3:-}

# Seconds: for the walker, and the most any process started here may live.
walker_timeout=120
process_timeout=170
# Tenths of a second, for each daemon to come up: the wait ends when it is
# up, so this is only a guard, long enough for a machine whose every core
# is busy.
start_wait=300

# A skip is a failure under the project's test command (RELAYDESK_REQUIRE_A11Y=1).
. "$(cd "$(dirname "$0")" && pwd)/../support/test-steps.sh" a11y "a11y:" RELAYDESK_REQUIRE_A11Y

command -v dbus-daemon >/dev/null || skip "dbus-daemon is not installed (package dbus-daemon)"
command -v dbus-send >/dev/null || skip "dbus-send is not installed (package dbus-bin)"
command -v Xvfb >/dev/null || skip "Xvfb is not installed (package xvfb)"
command -v xdotool >/dev/null || skip "xdotool is not installed (package xdotool)"
launcher=
for candidate in /usr/libexec/at-spi-bus-launcher /usr/lib/at-spi2-core/at-spi-bus-launcher; do
  [[ -x $candidate ]] && { launcher=$candidate; break; }
done
[[ -n $launcher ]] || skip "at-spi-bus-launcher is not installed (package at-spi2-core)"
[[ -x $panel && -x $walker && -f $settings ]] || fail "usage: $0 PANEL WALKER SETTINGS"

work=$(mktemp -d "${TMPDIR:-/tmp}/relaydesk-a11y.XXXXXX")
# Qt wants the runtime folder private.
chmod 700 "$work"
groups=()
cleanup() {
  local status=$?
  for group in "${groups[@]}"; do
    kill -TERM -- "-$group" 2>/dev/null || true
  done
  for group in "${groups[@]}"; do
    wait "$group" 2>/dev/null || true
  done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# Starts a daemon under timeout as the leader of a process group of its own
# (so that what it starts in turn ends with it) and records the group.
# Its output goes to $work/NAME.log.
start() {
  local name=$1; shift
  setsid timeout "$process_timeout" "$@" >"$work/$name.log" 2>&1 &
  groups+=("$!")
}

# Waits until "$@" succeeds, for $start_wait tenths of a second; fails
# naming what did not come up, with its log.
wait_for() {
  local what=$1 log=$2; shift 2
  local tries=0
  until "$@"; do
    (( ++tries <= start_wait )) || fail "$what did not come up; its output: $(cat "$work/$log.log" 2>/dev/null)"
    sleep 0.1
  done
}

# The environment every process here sees: nothing of the caller's buses,
# display or configuration.
unset DISPLAY WAYLAND_DISPLAY AT_SPI_BUS_ADDRESS DBUS_SESSION_BUS_ADDRESS DBUS_STARTER_ADDRESS \
      DBUS_STARTER_BUS_TYPE SESSION_MANAGER QT_QPA_PLATFORM QT_ACCESSIBILITY
export XDG_RUNTIME_DIR=$work HOME=$work/home XDG_CONFIG_HOME=$work/home/.config \
       XDG_CACHE_HOME=$work/home/.cache XDG_DATA_HOME=$work/home/.local/share
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-system-bus
export GSETTINGS_BACKEND=memory
mkdir -p "$HOME"

step "session bus"
cat >"$work/session.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/session-bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
start session-bus dbus-daemon --nofork --nopidfile --config-file="$work/session.conf"
wait_for "the session bus" session-bus test -S "$work/session-bus"
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/session-bus

step "accessibility bus"
# Without a display the launcher leaves the X server alone: the panel asks
# the session bus for the address, as on a desktop without the X property.
start a11y-bus "$launcher" --launch-immediately --a11y=1
a11y_bus_named() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q 'boolean true'
}
wait_for "the accessibility bus" a11y-bus a11y_bus_named

step "X server"
start xvfb Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display"
wait_for "Xvfb" xvfb test -s "$work/display"
display=:$(head -n1 "$work/display")

# A board with the default IDs plugged in here is opened at start, and then
# the log holds no line the walker can know.
board_here=0
if grep -qsi '^HID_ID=.*:00005131:00002007$' /sys/class/hidraw/*/device/uevent; then
  step "a board with the default IDs is plugged in: the log's text is not known"
  board_here=1
fi

# walk LANGUAGE LOG PANEL_PID WHEN: the walker on the panel, which shows
# LANGUAGE's texts (WHEN says after what, for the messages); LOG is what the
# log holds after the failed open at start.
walk() {
  local language=$1 log=$2 panel_pid=$3 when=$4
  step "walker in $language $when"
  local status=0
  if [[ $board_here -eq 1 ]]; then
    env -u RELAYDESK_A11Y_LOG DISPLAY="$display" RELAYDESK_A11Y_LANGUAGE="$language" \
      RELAYDESK_PANEL_PID=$panel_pid timeout "$walker_timeout" "$walker" || status=$?
  else
    env DISPLAY="$display" RELAYDESK_A11Y_LANGUAGE="$language" RELAYDESK_A11Y_LOG="$log" \
      RELAYDESK_PANEL_PID=$panel_pid timeout "$walker_timeout" "$walker" || status=$?
  fi

  # The panel must still be running: not gone, not a zombie waiting here.
  local state
  state=$(awk '{ print $3 }' "/proc/$panel_pid/stat" 2>/dev/null || true)
  local panel_alive=1
  [[ -n $state && $state != Z ]] || panel_alive=0
  if [[ $status -ne 0 || $panel_alive -ne 1 ]]; then
    echo "--- panel output"; cat "$work/panel-$language.log" || true
    echo "--- accessibility bus output"; cat "$work/a11y-bus.log" || true
  fi
  [[ $panel_alive -eq 1 ]] || fail "the panel in $language is no longer running ($when)"
  [[ $status -eq 0 ]] || fail "the walker failed in $language $when (exit code $status)"
}

# choose_language PANEL_PID FOLDER INDEX CODE: the Options dialog opened
# with its shortcut, the INDEXth language picked in its list and OK pressed,
# all with keys through the X server; waits until the panel has saved CODE
# in FOLDER's settings file and the dialog is gone.
choose_language() {
  local panel_pid=$1 folder=$2 index=$3 code=$4
  local main dialog='' tries=0
  main=$(DISPLAY=$display xdotool search --sync --onlyvisible --pid "$panel_pid" | tail -n1)
  DISPLAY=$display xdotool windowfocus --sync "$main"
  DISPLAY=$display xdotool key ctrl+comma
  until [[ -n $dialog ]]; do
    (( ++tries <= start_wait )) || fail "the Options dialog did not open"
    sleep 0.1
    dialog=$(DISPLAY=$display xdotool search --onlyvisible --pid "$panel_pid" 2>/dev/null | grep -vx "$main" | tail -n1 || true)
  done
  DISPLAY=$display xdotool windowfocus --sync "$dialog"
  # The list has the focus: Home is its first language, Down the next.
  local keys=(Home)
  for (( i = 0; i < index; ++i )); do keys+=(Down); done
  DISPLAY=$display xdotool key "${keys[@]}" Return
  saved_and_closed() {
    grep -qx "Language=$code" "$folder/relaydesk.ini" \
      && ! DISPLAY=$display xdotool search --onlyvisible --pid "$panel_pid" 2>/dev/null | grep -qvx "$main"
  }
  wait_for "the language $code chosen in Options" "panel-$code" saved_and_closed
}

# run_walk LANGUAGE LOG INDEX CODE: a copy of the panel with the shipped
# settings file beside it (the panel reads the one beside its executable),
# LANGUAGE chosen in it (chs: none chosen, the designed texts), and the
# walker; LOG is what the log holds after the failed open at start. Then the
# language at INDEX of the Options dialog's list (code CODE) is chosen and
# the walker runs again on the same panel, whose window still shows
# LANGUAGE's texts.
run_walk() {
  local language=$1 log=$2 index=$3 code=$4
  local folder=$work/panel-$language
  mkdir "$folder"
  cp "$panel" "$folder/relaydesk"
  if [[ $language == chs ]]; then
    cp "$settings" "$folder/relaydesk.ini"
  else
    { printf '[language]\nLanguage=%s\n\n' "$language"; cat "$settings"; } >"$folder/relaydesk.ini"
  fi
  step "panel on $display in $language"
  # Not under timeout: the walker finds the panel by its process id.
  setsid env DISPLAY="$display" QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$folder/relaydesk" \
    >"$work/panel-$language.log" 2>&1 &
  local panel_pid=$!
  groups+=("$panel_pid")

  walk "$language" "$log" "$panel_pid" "at start"
  step "choosing $code in Options on the panel in $language"
  choose_language "$panel_pid" "$folder" "$index" "$code"
  walk "$language" "$log" "$panel_pid" "after $code was chosen in Options"
  kill -TERM -- "-$panel_pid" 2>/dev/null || true
  wait "$panel_pid" 2>/dev/null || true
}

# Without a language chosen the failed open logs the designed empty line;
# in English the shipped message.
run_walk chs "" 2 eng
run_walk eng "$(sed -n '/^\[eng\]/,/^\[/{s/^\$OpenDeviceFailed=//p}' "$settings")" 0 chs
step "passed"
