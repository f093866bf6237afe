#!/bin/sh
# The first and only process of the USB-bus benchmark guest
# (usb-bus-guest.sh): loads the HID and USB drivers (one dummy host
# controller), brings up the loopback interface and runs
# bench_board_receipt, then powers the guest off. The figures are printed
# between the lines BENCH-BEGIN and BENCH-END, the outcome as
# "E2E-RESULT: <code>". BENCH_ROUNDS and BENCH_WARMUP come from the kernel
# command line.
export PATH=/bench:/bin
. /etc/guest-boot.sh
guest_mounts
load_hid_modules
load_usb_modules 1
ifconfig lo 127.0.0.1 up || finish "the loopback interface does not come up"
echo "bench step: $(nproc) cores in the guest, kernel $(uname -r)"

echo BENCH-BEGIN
bench_board_receipt "${BENCH_ROUNDS:-200}" "${BENCH_WARMUP:-20}" /bench/vboard /bench/relayctl /bench/mqtt
status=$?
echo BENCH-END
finish $status
