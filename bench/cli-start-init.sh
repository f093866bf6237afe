#!/bin/sh
# The first and only process of the benchmark guest (cli-start-guest.sh):
# loads the HID drivers, plays a 16c0:05df board with vboard (serial VB001)
# and runs bench_process_start on it, usbrelay beside relayctl, then powers
# the guest off. The figures are printed between the lines BENCH-BEGIN and
# BENCH-END, the outcome as "E2E-RESULT: <code>". BENCH_ROUNDS and
# BENCH_WARMUP come from the kernel command line.
export PATH=/bench:/bin
. /etc/guest-boot.sh
guest_mounts
load_hid_modules

# --as-firmware: the requests usbrelay makes (report 1, output reports)
# are taken as the board takes them over USB.
vboard --kind 16c0:05df --as-firmware >/dev/null 2>/tmp/vboard.err &
tries=0
until [ -e /dev/hidraw0 ]; do
  tries=$((tries + 1))
  [ $tries -le 100 ] || { cat /tmp/vboard.err; finish "vboard made no hidraw node in 10 s"; }
  sleep 0.1
done
# Each program switches the board, as the other one reads it back.
relay2() { relayctl --vid 16c0 --pid 05df state | grep '^relay 2' | cut -f2; }
usbrelay VB001_2=1 >/dev/null 2>&1; [ "$(relay2)" = on ] || finish "usbrelay VB001_2=1 did not switch relay 2 on"
usbrelay VB001_2=0 >/dev/null 2>&1; [ "$(relay2)" = off ] || finish "usbrelay VB001_2=0 did not switch relay 2 off"
relayctl --vid 16c0 --pid 05df set 2 on || finish "relayctl set 2 on failed"
usbrelay 2>&1 | grep -qx VB001_2=1 || finish "usbrelay does not read relay 2 on after relayctl set 2 on"
echo "bench step: usbrelay and relayctl each switch the board (relay 2), as the other reads it"
echo "bench step: $(nproc) cores in the guest, kernel $(uname -r)"

# Each command once under strace: its system calls (strace -c's total) and
# those of them that named a path below /sys.
if [ -x /bench/strace ]; then
  for command in "usbrelay VB001_2=1" "relayctl --vid 16c0 --pid 05df set 2 on" \
    "usbrelay" "relayctl --vid 16c0 --pid 05df state"; do
    strace -f -c -o /tmp/strace.count $command >/dev/null 2>&1
    strace -f -o /tmp/strace.files $command >/dev/null 2>&1
    calls=$(awk '$NF == "total" { print $4 }' /tmp/strace.count)
    sysfs=$(grep -c '"/sys/' /tmp/strace.files)
    echo "bench step: strace: $command: $calls system calls, $sysfs of them on a path in /sys"
  done
fi

echo BENCH-BEGIN
bench_process_start "${BENCH_ROUNDS:-1000}" "${BENCH_WARMUP:-50}" \
  "usbrelay --version" "relayctl --version" \
  "usbrelay VB001_2=1" "relayctl --vid 16c0 --pid 05df set 2 on" \
  "usbrelay" "relayctl --vid 16c0 --pid 05df state"
status=$?
echo BENCH-END
finish $status
