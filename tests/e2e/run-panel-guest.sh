#!/usr/bin/env bash
# Runs the panel's driver against virtual boards (vboard) inside a guest
# kernel, since the build machines have neither USB nor uhid: a 16c0:05df
# board over uhid, and three 5131:2007 boards on the kernel's dummy USB host
# controllers (ports 1-1, 2-1 and 3-1):
#
#   run-panel-guest.sh PANEL_DRIVER VBOARD SETTINGS WORK_DIR [SCREENSHOT_DIR]
#
# The guest is the one of run-guest.sh (guest-kernel.sh: the distribution's
# kernel, a busybox initramfs) with the USB and gadget modules of
# run-usb-guest.sh, the driver, vboard, the shipped settings file, the Qt
# libraries they load, Qt's offscreen platform plugin and one font with a
# fontconfig file that names it. Where the kernel lacks a module of a USB
# board, the boards on the USB bus are left out and the log says why (a
# failure under RELAYDESK_REQUIRE_E2E). With SCREENSHOT_DIR the driver also
# prints the window's pictures on the light and a dark palette,
# which land there as screenshot-16c0-light.png and screenshot-16c0-dark.png.
#
# Exit code 0 when the driver passed, 77 (skipped) when qemu or the kernel
# cannot be had on this machine, 1 otherwise.
set -euo pipefail

driver=$1
vboard=$2
settings=$3
work=$4
shots=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"

# Seconds: for the driver inside the guest, and for the whole guest. Qt's
# start in an emulated processor takes a while.
driver_timeout=150
guest_timeout=200

# A skip is a failure under the project's test command (RELAYDESK_REQUIRE_E2E=1).
. "$here/../support/test-steps.sh" E2E "E2E step:" RELAYDESK_REQUIRE_E2E
. "$here/guest-kernel.sh"

# Qt's offscreen platform, where the driver's Qt looks for its plugins, and
# the font the window is drawn in.
qt_plugins=$(dirname "$(dirname "$(find /usr/lib -path '*/qt6/plugins/platforms/libqoffscreen.so' | head -n 1)")")
[[ -f $qt_plugins/platforms/libqoffscreen.so ]] || fail "Qt's offscreen platform plugin is missing (qt6-base)"
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
[[ -f $font ]] || fail "$font is missing; scripts/deps.sh test installs fonts-dejavu-core"

# The same kernel and modules as the other guest tests, kept between runs
# in the e2e test's folder when it is beside this one.
[[ -d $work/../guest/kernel ]] && kernel_cache=$work/../guest/kernel
guest_kernel

root=$work/root
make_guest_root "$root" "$here/panel-guest-init.sh" e2e etc/fonts usr/share/fonts "${qt_plugins#/}/platforms"
if why=$(usb_board_unsupported); then
  # Where the test must run whole, skip fails it; elsewhere the boards over
  # uhid are still tested.
  [[ -z ${RELAYDESK_REQUIRE_E2E:-} ]] || skip "$why"
  step "the boards on the USB bus are left out: $why"
else
  copy_usb_modules "$root"
fi
cp "$driver" "$root/e2e/panel_guest_driver"
cp "$vboard" "$root/e2e/vboard"
cp "$settings" "$root/e2e/relaydesk.ini"
cp "$qt_plugins/platforms/libqoffscreen.so" "$root$qt_plugins/platforms/"
cp "$font" "$root/usr/share/fonts/"
cat >"$root/etc/fonts/fonts.conf" <<'CONF'
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>/usr/share/fonts</dir>
  <cachedir>/tmp/home/.cache/fontconfig</cachedir>
</fontconfig>
CONF
copy_libraries "$root" "$driver" "$vboard" "$qt_plugins/platforms/libqoffscreen.so"

# boot_e2e_guest ends the script with the guest's result; the pictures are
# taken from its log first when they are asked for.
if [[ -z $shots ]]; then
  boot_e2e_guest "$root" "the panel's driver"
fi
status=0
(boot_e2e_guest "$root" "the panel's driver" PANEL_SCREENSHOTS=1) || status=$?
mkdir -p "$shots"
for name in light dark; do
  sed -n "/^PANEL-SCREENSHOT $name\$/,/^PANEL-SCREENSHOT-END\$/p" "$work/serial.log" |
    sed '1d;$d' | base64 -d >"$shots/screenshot-16c0-$name.png" ||
    fail "no $name picture in $work/serial.log"
  step "picture: $shots/screenshot-16c0-$name.png"
done
exit "$status"
