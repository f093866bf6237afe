#!/usr/bin/env bash
# The MQTT bridge as the package installs it, in a guest booted with systemd
# and udev: the program, unit, configuration, accounts and udev rule from
# an install of the build tree (prefix /usr, as the .deb has them), enabled
# with `systemctl --root enable relaydesk-mqtt` as a user enables it, and a
# broker on the guest's loopback under the name mosquitto.service. The board
# is a USB device: the kernel's USB gadget HID function on its dummy host
# controller, with the IDs 5131:2007 and the board's report descriptor, so
# the installed udev rule meets it as it meets a board on a USB port.
# service-guest/service-check.sh checks the running service from inside (see
# there).
#
#   run-service-guest.sh BUILD_DIR KERNEL_CACHE WORK_DIR
#
# systemd, systemctl, systemd-journald and journalctl are this machine's;
# udevd comes from the distribution's udev package of the same version as
# systemd, modprobe from its kmod package (apt-get download, kept in
# WORK_DIR/packages). The guest kernel is the
# one of run-guest.sh (guest-kernel.sh), kept in KERNEL_CACHE with its USB
# host, gadget and configfs modules.
#
# Exit code 0 when the check passed, 77 (skipped) when qemu, the kernel,
# systemd, udev or Mosquitto cannot be had on this machine, 1 otherwise.
set -euo pipefail

build=$1
kernel_cache=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
guest_timeout=150

. "$here/../support/test-steps.sh" E2E "E2E step:" RELAYDESK_REQUIRE_E2E
. "$here/guest-kernel.sh"

for tool in cpio xz dpkg-deb systemd-sysusers systemctl journalctl; do
  command -v "$tool" >/dev/null || skip "$tool is missing (packages cpio, xz-utils, dpkg, systemd)"
done
for file in /lib/systemd/systemd /lib/systemd/systemd-journald; do
  [[ -x $file ]] || skip "$file is missing (package systemd)"
done
mqtt_programs=()
find_mqtt_programs

guest_kernel

# --- udevd, from the udev package that goes with this machine's systemd, and
# modprobe, from the kmod package; unpacked once.
fetch_package() {
  local package=$1 dir=$work/packages/$1
  if [[ ! -f $dir/ready ]]; then
    step "fetching $package" >&2
    rm -rf "$dir"
    mkdir -p "$dir"
    (cd "$dir" && apt-get download -q "$package" >download.log 2>&1) ||
      { cat "$dir/download.log" >&2; skip "apt-get download $package failed"; }
    dpkg-deb -x "$dir"/*.deb "$dir/unpack" || fail "unpacking $package failed"
    rm -f "$dir"/*.deb
    touch "$dir/ready"
  fi
  echo "$dir/unpack"
}
systemd_version=$(dpkg-query -W -f='${Version}' systemd 2>/dev/null) || skip "the systemd package is not installed"
udev=$(fetch_package "udev=$systemd_version")
kmod=$(fetch_package kmod)

# The modules of the USB board, from the guest kernel's own package as
# guest-kernel.sh keeps them.
usb_modules=$kernel_dir/tree
# Below /usr where the distribution has moved them there.
udevadm=$udev/bin/udevadm
[[ -x $udevadm ]] || udevadm=$udev/usr/bin/udevadm
[[ -x $udevadm ]] || fail "the udev package has no bin/udevadm"
kmod_program=$kmod/bin/kmod
[[ -x $kmod_program ]] || kmod_program=$kmod/usr/bin/kmod
[[ -x $kmod_program ]] || fail "the kmod package has no bin/kmod"

# --- What the package installs, from the build tree.
stage=$work/stage
rm -rf "$stage"
DESTDIR=$stage cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install failed"; }

root=$work/root
rm -rf "$root"
mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,run,var,etc/systemd,lib/systemd,e2e/mqtt}
units=$root/usr/lib/systemd/system
mkdir -p "$units" "$root/usr/lib/udev/rules.d" "$root/usr/sbin" "$root/etc/relaydesk"
guest_busybox "$root"
rm -f "$root/bin/systemctl" "$root/bin/journalctl" "$root/bin/udevadm"
# systemd 255 and later start services through systemd-executor.
systemd_programs=(/lib/systemd/systemd /lib/systemd/systemd-journald)
[[ -x /lib/systemd/systemd-executor ]] && systemd_programs+=(/lib/systemd/systemd-executor)
cp "${systemd_programs[@]}" "$root/lib/systemd/"
cp "$(command -v systemctl)" "$(command -v journalctl)" "$udevadm" "$root/bin/"
ln -s /bin/udevadm "$root/lib/systemd/systemd-udevd"
# The HID and USB modules where modprobe looks for them, with their index.
release=$(basename "$kernel_dir" | sed 's/^linux-image-//')
mkdir -p "$root/lib/modules"
cp -r "$usb_modules/lib/modules/$release" "$root/lib/modules/" ||
  fail "the kernel package has no modules for $release"
cp "$kmod_program" "$root/bin/kmod"
rm -f "$root/bin/modprobe" "$root/bin/insmod" "$root/bin/depmod"
ln -s kmod "$root/bin/modprobe"
ln -s /bin/kmod "$root/sbin/modprobe"
ln -s "$kmod_program" "$work/depmod"
"$work/depmod" -b "$root" "$release" || fail "depmod failed"
rm -f "$work/depmod"
# The board's report descriptor, as vboard has it: an 8-byte output report
# and an 8-byte input report on a vendor usage page.
printf '\x06\x00\xff\x09\x01\xa1\x01\x15\x00\x26\xff\x00\x75\x08\x95\x08\x09\x01\x91\x02\x95\x08\x09\x01\x81\x02\xc0' \
  >"$root/e2e/report-descriptor"
cp "${mqtt_programs[@]}" "$root/e2e/mqtt/"
cp "$here/service-guest/service-check.sh" "$here/service-guest/mosquitto.conf" "$root/e2e/"

# The package's files where it puts them.
for file in usr/sbin/relaydesk-mqtt usr/lib/systemd/system/relaydesk-mqtt.service \
            usr/lib/sysusers.d/relaydesk.conf usr/lib/udev/rules.d/60-relaydesk.rules etc/relaydesk/mqtt.conf; do
  [[ -e $stage/$file ]] || fail "the install has no /$file"
  mkdir -p "$root/$(dirname "$file")"
  cp -p "$stage/$file" "$root/$file"
done
# The accounts, as the package's postinst makes them, and the configuration
# given to the group (its owner is set in the archive below, so the guest is
# the same whoever runs the test).
guest_root_account "$root"
systemd-sysusers --root="$root" - <"$root/usr/lib/sysusers.d/relaydesk.conf" >/dev/null
gid=$(awk -F: '$1 == "relaydesk" { print $3 }' "$root/etc/group")
# systemd-sysusers makes the shadow files mode 000, which only root can read
# into the archive; the guest's root reads them at any mode.
for shadow in "$root/etc/shadow" "$root/etc/gshadow"; do
  [[ -e $shadow ]] && chmod 0400 "$shadow"
done
chmod 0640 "$root/etc/relaydesk/mqtt.conf"
echo '127.0.0.1 localhost' >"$root/etc/hosts"
echo e2e-guest >"$root/etc/hostname"
: >"$root/etc/machine-id"
printf '[Journal]\nStorage=volatile\nForwardToConsole=yes\nTTYPath=/dev/ttyS0\nMaxLevelConsole=info\n' \
  >"$root/etc/systemd/journald.conf"

# The guest's own units (targets, udevd, the broker, the check), the
# journal's from this machine, then the services enabled.
cp "$here"/service-guest/*.target "$here"/service-guest/*.service "$units/"
ln -s multi-user.target "$units/default.target"
cp /lib/systemd/system/systemd-journald.service /lib/systemd/system/systemd-journald.socket \
  /lib/systemd/system/systemd-journald-dev-log.socket /lib/systemd/system/network-online.target \
  /lib/systemd/system/modprobe@.service "$units/"
mkdir -p "$units/sockets.target.wants"
ln -s ../systemd-journald.socket ../systemd-journald-dev-log.socket "$units/sockets.target.wants/"
systemctl --root="$root" enable relaydesk-mqtt.service mosquitto.service e2e-check.service >"$work/enable.log" 2>&1 ||
  { cat "$work/enable.log"; fail "systemctl --root enable failed"; }
[[ -L $root/etc/systemd/system/multi-user.target.wants/relaydesk-mqtt.service ]] ||
  fail "systemctl enable relaydesk-mqtt made no link in multi-user.target.wants"

copy_libraries "$root" "${systemd_programs[@]}" "$(command -v systemctl)" "$(command -v journalctl)" \
  "$udevadm" "$kmod_program" "$root/usr/sbin/relaydesk-mqtt" "${mqtt_programs[@]}"
# Everything root's, as a package install leaves it, but the configuration,
# which postinst gives to the group relaydesk. The archive says so itself,
# whoever owns the files here (the test runs as root or as a user with sudo).
initramfs=$work/initramfs.cpio
config=./etc/relaydesk/mqtt.conf
(cd "$root" && find . ! -path "$config" | cpio -o -H newc -R 0:0 --quiet) >"$initramfs"
(cd "$root" && echo "$config" | cpio -o -H newc -R "0:$gid" --quiet -A -O "$initramfs") ||
  fail "the configuration could not be added to the guest's archive"

boot_guest "$initramfs" "console=ttyS0 quiet panic=-1 rdinit=/lib/systemd/systemd systemd.show_status=0" \
  "$work/serial.log" "the service check"
