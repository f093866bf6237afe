#!/usr/bin/env bash
# Installs a built tree into a scratch folder (DESTDIR, prefix /usr, as the
# package has it) and checks the layout an installed panel and MQTT bridge
# rely on:
# - the executable in libexec/relaydesk/, its settings file beside it, and
#   bin/relaydesk a relative symbolic link to it (the panel finds its
#   settings file beside the link's target, not beside the link),
# - desktop entry, icons (the SVG and each PNG at its size), AppStream
#   metainfo and udev rule where the desktop and udev look for them,
# - the MQTT bridge: its program in sbin/, its unit (what it starts, as whom,
#   the hardening, `systemd-analyze verify` where systemd has it), the
#   example configuration in /etc/relaydesk (mode 0644, kept by a second
#   install once edited), the sysusers.d file (the user relaydesk-mqtt in the
#   group relaydesk, as systemd-sysusers makes them) and the manual page,
# - relayctl in bin/ finds the MQTT module it loads for --broker,
#   relayctl-remote.so, in lib/.../relaydesk/ of its own prefix (below /usr
#   and /opt/relaydesk),
# - manual pages compressed with gzip -9n (no name, no time stamp),
# - no program with a library search path (RUNPATH, RPATH),
# - nothing writable by everyone.
# Then the installed tree is validated with appstreamcli validate-tree, which
# also checks that the metainfo, the desktop entry and the icon agree.
#
#   check-install.sh BUILD-DIR APP-ID UDEV-RULES-DIR SHIPPED-SETTINGS
#                    UNIT-DIR SYSUSERS-DIR MQTT-DIST HAVE-MQTT SIZE...
# The folders as configured: relative to the prefix, or absolute. MQTT-DIST
# is the source folder of the bridge's unit and configuration; HAVE-MQTT is
# 1 when the build has the bridge's program.
set -uo pipefail

build=$1 app_id=$2 rules_dir=$3 shipped=$4 unit_dir_configured=$5 sysusers_dir=$6 mqtt_dist=$7 have_mqtt=$8
shift 8
sizes=("$@")

stage=$(mktemp -d) || exit 1
trap 'rm -rf "$stage"' EXIT
prefix=$stage/usr
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# Installs into DESTDIR=$1 with the prefix $2.
install_tree() {
  if ! DESTDIR=$1 cmake --install "$build" --prefix "$2" >"$1/install.log" 2>&1; then
    cat "$1/install.log" >&2
    fail "cmake --install --prefix $2 failed"
    exit 1
  fi
}
install_tree "$stage" /usr

# A configured folder inside the staged tree.
staged() {
  [[ $1 == /* ]] && echo "$stage$1" || echo "$prefix/$1"
}
rules_dir=$(staged "$rules_dir")
unit_dir=$(staged "$unit_dir_configured")
sysusers_dir=$(staged "$sysusers_dir")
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

# --- The MQTT bridge.
unit=$unit_dir/relaydesk-mqtt.service
config=$stage/etc/relaydesk/mqtt.conf
sysusers=$sysusers_dir/relaydesk.conf
bridge=$prefix/sbin/relaydesk-mqtt
if (( have_mqtt )); then
  [[ -f $bridge && -x $bridge ]] || fail "no executable at sbin/relaydesk-mqtt"
fi

# The unit's value of KEY (the last one given, as systemd reads it).
unit_value() {
  sed -n "s/^$1=//p" "$unit" | tail -n 1
}
if [[ ! -f $unit ]]; then
  fail "no systemd unit relaydesk-mqtt.service in $unit_dir"
else
  [[ $(stat -c %a "$unit") == 644 ]] || fail "the unit has mode $(stat -c %a "$unit"), expected 644"
  exec_start=$(unit_value ExecStart)
  [[ $exec_start == "/usr/sbin/relaydesk-mqtt --config /etc/relaydesk/mqtt.conf" ]] ||
    fail "the unit starts '$exec_start', not the installed program with the installed configuration"
  # What the unit must keep: who it runs as, and what it may reach.
  expected=(
    'User=relaydesk-mqtt' 'Group=relaydesk'
    'Restart=on-failure' 'RestartPreventExitStatus=2'
    'NoNewPrivileges=yes' 'ProtectSystem=strict' 'ProtectHome=yes' 'PrivateTmp=yes'
    'DevicePolicy=closed' 'DeviceAllow=char-hidraw rw'
    'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK'
    'CapabilityBoundingSet=' 'WantedBy=multi-user.target'
  )
  for line in "${expected[@]}"; do
    [[ $(unit_value "${line%%=*}") == "${line#*=}" ]] ||
      fail "the unit has ${line%%=*}=$(unit_value "${line%%=*}"), expected $line"
  done
  # Dependencies add up over their lines: each of these must be one of them.
  # The HID core first, so that char-hidraw names a device class when the
  # service starts.
  for line in 'Wants=network-online.target' 'After=network-online.target mosquitto.service' \
              'Wants=modprobe@hid.service' 'After=modprobe@hid.service'; do
    grep -qxF "$line" "$unit" || fail "the unit has no line $line"
  done
  # The User= and Group= the unit runs as are the ones the package creates.
  grep -Eq '^g[[:space:]]+relaydesk[[:space:]]' "$sysusers" 2>/dev/null ||
    fail "the sysusers.d file does not create the group relaydesk"
  grep -Eq '^u[[:space:]]+relaydesk-mqtt[[:space:]]+-:relaydesk[[:space:]]' "$sysusers" 2>/dev/null ||
    fail "the sysusers.d file does not create the user relaydesk-mqtt in the group relaydesk"
  if command -v systemd-analyze >/dev/null; then
    # verify checks the program exists: a copy of the unit starts the staged
    # one (or, without the bridge in this build, a stand-in). Its warnings
    # (an unknown key, a bad value) do not change its exit code, so any
    # output is a failure. MANPATH lets it find the page Documentation= names.
    mkdir -p "$stage/verify"
    target=$bridge
    if [[ ! -x $target ]]; then
      target=$stage/verify/relaydesk-mqtt
      printf '#!/bin/sh\n' >"$target" && chmod 755 "$target"
    fi
    sed "s|^ExecStart=/usr/sbin/relaydesk-mqtt |ExecStart=$target |" "$unit" >"$stage/verify/relaydesk-mqtt.service"
    echo "systemd-analyze verify relaydesk-mqtt.service"
    if ! out=$(MANPATH=$prefix/share/man systemd-analyze verify "$stage/verify/relaydesk-mqtt.service" 2>&1) || [[ -n $out ]]; then
      echo "$out" >&2
      fail "systemd-analyze verify found faults in the unit"
    fi
  else
    echo "systemd-analyze is not installed (package systemd): the unit is checked without it"
  fi
fi

if [[ ! -f $config ]]; then
  fail "no example configuration /etc/relaydesk/mqtt.conf"
else
  cmp -s "$config" "$mqtt_dist/mqtt.conf" || fail "the installed configuration differs from mqtt/dist/mqtt.conf"
  [[ $(stat -c %a "$config") == 644 ]] || fail "the configuration has mode $(stat -c %a "$config"), expected 644 (it holds no secret)"
  # Examples name this machine's broker only (HOST and PORT are placeholders).
  hosts=$(grep -oE 'mqtts?://[a-z0-9.-]+' "$config" | sed 's|.*://||' | sort -u | grep -vx localhost)
  [[ -z $hosts ]] || fail "the example configuration names brokers other than localhost: $hosts"
fi

if [[ -f $sysusers ]] && command -v systemd-sysusers >/dev/null; then
  accounts=$stage/accounts
  mkdir -p "$accounts/etc"
  if systemd-sysusers --root="$accounts" - <"$sysusers" >/dev/null 2>"$accounts.log"; then
    gid=$(awk -F: '$1 == "relaydesk" { print $3 }' "$accounts/etc/group")
    user=$(awk -F: '$1 == "relaydesk-mqtt"' "$accounts/etc/passwd")
    IFS=: read -r _ _ uid user_gid _ home shell <<<"$user"
    [[ -n $gid ]] || fail "systemd-sysusers made no group relaydesk"
    [[ -n $user && $user_gid == "$gid" ]] || fail "systemd-sysusers made no user relaydesk-mqtt with the group relaydesk: '$user'"
    (( uid < 1000 )) || fail "relaydesk-mqtt got the UID $uid, not a system user's"
    [[ $shell == */nologin ]] || fail "relaydesk-mqtt may log in (shell $shell)"
    [[ $home == /nonexistent ]] || fail "relaydesk-mqtt has the home folder $home"
  else
    cat "$accounts.log" >&2
    fail "systemd-sysusers refused the sysusers.d file"
  fi
fi

# Every manual page: gzip -9n, so the package's bytes do not depend on when
# or where it was built.
pages=$(find "$prefix/share/man" -type f 2>/dev/null)
[[ -f $prefix/share/man/man8/relaydesk-mqtt.8.gz ]] || fail "no manual page man8/relaydesk-mqtt.8.gz"
for page in $pages; do
  name=${page#"$prefix/share/man/"}
  if [[ $page != *.gz ]]; then
    fail "manual page $name is not compressed"
  elif ! gzip -t "$page" 2>/dev/null; then
    fail "manual page $name is not a gzip file"
  else
    # The header's flags (byte 3: FNAME is 0x08) and time stamp (bytes 4-7).
    header=$(od -An -tx1 -N8 "$page" | tr -d ' \n')
    (( (16#${header:6:2} & 8) == 0 )) || fail "manual page $name holds a file name (gzip without -n)"
    [[ ${header:8:8} == 00000000 ]] || fail "manual page $name holds a time stamp (gzip without -n)"
  fi
done

# relayctl --broker, with nothing listening on port 1 of loopback, fails at
# the connection once it has loaded its module.
check_remote_module() {
  local root=$1 out
  out=$("$root/bin/relayctl" --broker mqtt://127.0.0.1:1 list 2>&1)
  [[ $out == *"cannot connect"* ]] || fail "installed in $root, relayctl --broker says: $out"
}
check_remote_module "$prefix"

# A second install keeps a configuration someone edited, and an install
# below another prefix starts that prefix's program.
if [[ -f $config ]]; then
  echo "broker = mqtt://localhost:1884" >>"$config"
  edited=$(sha256sum <"$config")
  install_tree "$stage" /usr
  [[ $(sha256sum <"$config") == "$edited" ]] || fail "a second install overwrote the edited /etc/relaydesk/mqtt.conf"
fi
other=$stage/other
mkdir -p "$other"
install_tree "$other" /opt/relaydesk
if [[ $unit_dir_configured == /* ]]; then
  other_unit=$other$unit_dir_configured/relaydesk-mqtt.service
else
  other_unit=$other/opt/relaydesk/$unit_dir_configured/relaydesk-mqtt.service
fi
other_start=$(sed -n 's/^ExecStart=//p' "$other_unit" 2>/dev/null)
[[ $other_start == "/opt/relaydesk/sbin/relaydesk-mqtt --config /etc/relaydesk/mqtt.conf" ]] ||
  fail "installed below /opt/relaydesk, the unit starts '$other_start'"
check_remote_module "$other/opt/relaydesk"
rm -rf "$other"

# Icon=, the desktop file's name and the metainfo's launchable must agree.
icon_name=$(sed -n 's/^Icon=//p' "$desktop" 2>/dev/null)
[[ $icon_name == relaydesk ]] || fail "the desktop entry names the icon '$icon_name', not relaydesk"

# The installed programs find their libraries in the system's folders: none
# carries a search path of its own.
bash "$(dirname "$0")/../tests/check-runpath.sh" --none "$stage" || fail "an installed program carries a search path"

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
