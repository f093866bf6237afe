#!/bin/sh
# The first and only process of the panel's guest: loads the HID drivers
# and, where run-panel-guest.sh put them in, the USB ones with three dummy
# host controllers (ports 1-1, 2-1 and 3-1), runs the panel's driver against
# vboard on Qt's offscreen platform and powers the guest off. The host
# reads the outcome from the serial console, from the line
# "E2E-RESULT: <code>". E2E_TIMEOUT (seconds for the driver) and
# PANEL_SCREENSHOTS (set: print the window's pictures) come from the kernel
# command line.
export PATH=/bin
. /etc/guest-boot.sh
guest_start
if [ -f /lib/modules/e2e/usb-modules ]; then
  load_usb_modules 3
  echo "E2E step: USB drivers loaded: $(ls /sys/class/udc | tr '\n' ' ')"
fi

# A home, caches and a runtime folder of the driver's own; fontconfig reads
# the one font from /etc/fonts.
mkdir -p /tmp/home /tmp/runtime
chmod 700 /tmp/runtime
export HOME=/tmp/home XDG_RUNTIME_DIR=/tmp/runtime XDG_CACHE_HOME=/tmp/home/.cache
export QT_QPA_PLATFORM=offscreen

cd /e2e || finish "no /e2e"
timeout -s KILL "${E2E_TIMEOUT:-100}" ./panel_guest_driver --gtest_color=no ./vboard ./relaydesk.ini \
  ${PANEL_SCREENSHOTS:+screenshots}
finish $?
