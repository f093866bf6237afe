#!/bin/sh
# The first and only process of the USB-bus test guest (run-usb-guest.sh):
# loads the HID drivers, the USB core, three dummy host controllers (ports
# 1-1, 2-1 and 3-1) with the gadget framework and FunctionFS, and usbhid,
# brings up the loopback interface (the MQTT broker listens there), runs the
# driver and powers the guest off. The host reads the outcome from the line
# "E2E-RESULT: <code>". E2E_TIMEOUT (seconds for the driver) comes from the
# kernel command line.
export PATH=/bin
. /etc/guest-boot.sh
guest_start
load_usb_modules 3
echo "E2E step: USB drivers loaded: $(ls /sys/class/udc | tr '\n' ' ')"

ifconfig lo 127.0.0.1 up || finish "the loopback interface does not come up"

cd /e2e || finish "no /e2e"
timeout -s KILL "${E2E_TIMEOUT:-100}" ./e2e_usb_driver --gtest_color=no ./vboard /e2e/mqtt ./relayctl \
  ./usbrelay /usr/bin/python3 /e2e/python/usb-relay-client.py "$(cat /e2e/python/libusb-path)" \
  "$(cat /e2e/python/agent-path)"
finish $?
