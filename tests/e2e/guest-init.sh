#!/bin/sh
# The first and only process of the test guest: loads the HID drivers,
# brings up the loopback interface (the MQTT broker listens there), runs the
# driver against vboard and powers the guest off. The host
# reads the outcome from the serial console, from the line "E2E-RESULT: <code>".
# E2E_TIMEOUT (seconds for the driver) comes from the kernel command line.
export PATH=/bin
. /etc/guest-boot.sh
guest_start

ifconfig lo 127.0.0.1 up || finish "the loopback interface does not come up"
echo "E2E step: loopback up"

cd /e2e || finish "no /e2e"
timeout -s KILL "${E2E_TIMEOUT:-100}" ./e2e_driver --gtest_color=no ./vboard /e2e/mqtt ./relayctl
finish $?
