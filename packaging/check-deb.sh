#!/usr/bin/env bash
# Builds the .deb of a built tree into a scratch folder (cpack) and checks
# what the package holds and declares:
# - the MQTT bridge's program, unit, configuration, sysusers.d file and
#   manual page, its web module, relayctl and the MQTT module it loads for --broker, the fleet's guide and example broker
#   configuration, the web face's guide, and
#   the udev rule, at their paths with their modes (the
#   configuration 0644 as shipped, given to the group relaydesk by postinst),
# - the unit as packaged starts /usr/sbin/relaydesk-mqtt, the udev rule and
#   the configuration are the source tree's,
# - the configuration is a conffile (dpkg keeps an edited one on upgrade),
# - Depends names the MQTT library (from relayctl, which reaches boards
#   through a broker with --broker, and the bridge, by dpkg-shlibdeps),
#   Suggests the broker,
# - postinst, prerm and postrm are there and executable,
# - installed with dpkg into a scratch root (as root, where systemd-sysusers
#   makes the accounts there): the accounts exist, the configuration belongs
#   to root and the group relaydesk with mode 0640; installed again over an
#   edited configuration, the edit stays, and an ownership the administrator
#   set stays; purged, the files and the configuration are gone and the
#   accounts stay.
#
#   check-deb.sh BUILD-DIR SOURCE-DIR HAVE-MQTT
# HAVE-MQTT is 1 when the build has the bridge's program.
# Exit code 77 (skipped) without cpack's helpers (dpkg-deb, dpkg-shlibdeps).
set -uo pipefail

build=$1 source=$2 have_mqtt=$3
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (package dpkg-dev): skipped"; exit 77; }
done

scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# shellcheck source=packaging/build-deb.sh
source "$(dirname "$0")/build-deb.sh"
build_deb "$build" "$scratch/out"
echo "package: $(basename "$deb")"

# Path, then the mode and owner dpkg-deb lists for it.
dpkg-deb -c "$deb" | awk '{ print $6, $1, $2 }' | sed 's|^\./|/|' >"$scratch/contents"
expect_file() {
  local path=$1 mode=$2 line
  line=$(awk -v p="$path" '$1 == p { print $2, $3 }' "$scratch/contents")
  if [[ -z $line ]]; then
    fail "the package has no $path"
  elif [[ $line != "$mode root/root" ]]; then
    fail "$path is '$line' in the package, expected '$mode root/root'"
  fi
}
expect_file /usr/lib/systemd/system/relaydesk-mqtt.service -rw-r--r--
expect_file /etc/relaydesk/mqtt.conf -rw-r--r--
expect_file /usr/lib/sysusers.d/relaydesk.conf -rw-r--r--
expect_file /usr/share/man/man8/relaydesk-mqtt.8.gz -rw-r--r--
expect_file /usr/lib/udev/rules.d/60-relaydesk.rules -rw-r--r--
expect_file /usr/share/doc/relaydesk/FLEET.md -rw-r--r--
expect_file /usr/share/doc/relaydesk/HTTP.md -rw-r--r--
for example in fleet-mosquitto.conf fleet-acl.conf fleet-site-bridge.conf; do
  expect_file /usr/share/doc/relaydesk/examples/$example -rw-r--r--
done
(( have_mqtt )) && expect_file /usr/sbin/relaydesk-mqtt -rwxr-xr-x
expect_file /usr/bin/relayctl -rwxr-xr-x
module=$(awk '$1 ~ /^\/usr\/lib\/.*relaydesk\/relayctl-remote\.so$/ { print $1 }' "$scratch/contents")
if [[ -n $module ]]; then
  expect_file "$module" -rw-r--r--
else
  fail "the package has no relayctl-remote.so in /usr/lib/.../relaydesk/"
fi
# The daemon's web face, loaded for --http only.
web_module=$(awk '$1 ~ /^\/usr\/lib\/.*relaydesk\/relaydesk-mqtt-web\.so$/ { print $1 }' "$scratch/contents")
if (( have_mqtt )) && [[ -n $web_module ]]; then
  expect_file "$web_module" -rw-r--r--
elif (( have_mqtt )); then
  fail "the package has no relaydesk-mqtt-web.so in /usr/lib/.../relaydesk/"
fi

tree=$scratch/tree
mkdir -p "$tree"
dpkg-deb -x "$deb" "$tree"
exec_start=$(sed -n 's/^ExecStart=//p' "$tree/usr/lib/systemd/system/relaydesk-mqtt.service" 2>/dev/null)
[[ $exec_start == "/usr/sbin/relaydesk-mqtt --config /etc/relaydesk/mqtt.conf" ]] ||
  fail "the packaged unit starts '$exec_start'"
cmp -s "$tree/usr/lib/udev/rules.d/60-relaydesk.rules" "$source/udev/60-relaydesk.rules" ||
  fail "the packaged udev rule differs from udev/60-relaydesk.rules"
cmp -s "$tree/etc/relaydesk/mqtt.conf" "$source/mqtt/dist/mqtt.conf" ||
  fail "the packaged configuration differs from mqtt/dist/mqtt.conf"
for example in fleet-mosquitto.conf fleet-acl.conf fleet-site-bridge.conf; do
  cmp -s "$tree/usr/share/doc/relaydesk/examples/$example" "$source/mqtt/dist/$example" ||
    fail "the packaged $example differs from mqtt/dist/$example"
done
zcat "$tree/usr/share/man/man8/relaydesk-mqtt.8.gz" 2>/dev/null | cmp -s - "$source/mqtt/dist/relaydesk-mqtt.8" ||
  fail "the packaged manual page is not mqtt/dist/relaydesk-mqtt.8"

control=$scratch/control
dpkg-deb -e "$deb" "$control"
[[ $(cat "$control/conffiles" 2>/dev/null) == /etc/relaydesk/mqtt.conf ]] ||
  fail "the conffiles are '$(tr '\n' ' ' <"$control/conffiles" 2>/dev/null)', expected /etc/relaydesk/mqtt.conf alone"
for script in postinst prerm postrm; do
  [[ -x $control/$script ]] || fail "the package has no executable $script"
  sh -n "$control/$script" 2>/dev/null || fail "$script is not a valid sh script"
done

# A field of the control file, and its names of packages one a line.
field() {
  dpkg-deb -f "$deb" "$1" | tr ',|' '\n\n' | sed 's/(.*)//; s/^[[:space:]]*//; s/[[:space:]]*$//' | sed '/^$/d'
}
field Depends | grep -qx 'libmosquitto1' || fail "Depends does not name libmosquitto1: $(dpkg-deb -f "$deb" Depends)"
(( have_mqtt )) && ! field Depends | grep -qx 'libmicrohttpd12' &&
  fail "Depends does not name libmicrohttpd12 (the web module's): $(dpkg-deb -f "$deb" Depends)"
field Suggests | grep -qx mosquitto || fail "Suggests does not name mosquitto: $(dpkg-deb -f "$deb" Suggests)"
field Recommends | grep -qx mosquitto && fail "Recommends names mosquitto: a panel install would bring a broker"

(( failed == 0 )) && echo "package contents: ok"

# --- Installed into a scratch root: the maintainer scripts run on this
# machine with $DPKG_ROOT pointing there (--force-script-chrootless); the
# libraries the package depends on are not in that root (--force-depends).
if [[ $(id -u) != 0 ]] || ! command -v systemd-sysusers >/dev/null || ! command -v dpkg >/dev/null; then
  echo "not root, or no dpkg or systemd-sysusers here: the install into a scratch root is skipped"
  exit $failed
fi
root=$scratch/root
mkdir -p "$root"/var/lib/dpkg/{updates,info,triggers} "$root/etc"
touch "$root/var/lib/dpkg/status"
run_dpkg() {
  if ! dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@" \
       >"$scratch/dpkg.log" 2>&1; then
    cat "$scratch/dpkg.log" >&2
    fail "dpkg $* failed"
    return 1
  fi
}
config=$root/etc/relaydesk/mqtt.conf
if run_dpkg -i "$deb"; then
  gid=$(awk -F: '$1 == "relaydesk" { print $3 }' "$root/etc/group" 2>/dev/null)
  user_gid=$(awk -F: '$1 == "relaydesk-mqtt" { print $4 }' "$root/etc/passwd" 2>/dev/null)
  [[ -n $gid ]] || fail "installed: no group relaydesk"
  [[ -n $user_gid && $user_gid == "$gid" ]] || fail "installed: no user relaydesk-mqtt in the group relaydesk"
  [[ $(stat -c '%u:%g %a' "$config" 2>/dev/null) == "0:$gid 640" ]] ||
    fail "installed: the configuration is $(stat -c '%u:%g %a' "$config" 2>&1), expected 0:$gid 640"
  [[ -x $root/usr/sbin/relaydesk-mqtt || $have_mqtt == 0 ]] || fail "installed: no /usr/sbin/relaydesk-mqtt"

  echo "broker = mqtt://localhost:1884" >>"$config"
  edited=$(sha256sum <"$config")
  if run_dpkg -i "$deb"; then
    [[ $(sha256sum <"$config") == "$edited" ]] || fail "installed again: the edited configuration was replaced"
    [[ $(stat -c '%u:%g %a' "$config") == "0:$gid 640" ]] ||
      fail "installed again: the configuration is $(stat -c '%u:%g %a' "$config"), expected 0:$gid 640"
  fi
  DPKG_ROOT=$root dpkg-statoverride --update --add root root 0600 /etc/relaydesk/mqtt.conf
  if run_dpkg -i "$deb"; then
    [[ $(stat -c '%u:%g %a' "$config") == "0:0 600" ]] ||
      fail "installed with an override: the configuration is $(stat -c '%u:%g %a' "$config"), expected the override's 0:0 600"
  fi
  DPKG_ROOT=$root dpkg-statoverride --remove /etc/relaydesk/mqtt.conf

  if run_dpkg --purge relaydesk; then
    [[ ! -e $root/etc/relaydesk ]] || fail "purged: /etc/relaydesk is still there"
    [[ ! -e $root/usr/lib/systemd/system/relaydesk-mqtt.service ]] || fail "purged: the unit is still there"
    grep -q '^relaydesk-mqtt:' "$root/etc/passwd" || fail "purged: the user relaydesk-mqtt went with the package"
  fi
fi
(( failed == 0 )) && echo "install, reinstall and purge in a scratch root: ok"
exit $failed
