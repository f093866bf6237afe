#!/bin/sh
# Runs in the guest booted with systemd, once the installed relaydesk-mqtt
# service has been started as `systemctl enable --now relaydesk-mqtt` would
# start it on an installed system with a local broker. Checks, in order:
# - the HID core was loaded before the service started (modprobe@hid), so
#   the service's DeviceAllow=char-hidraw names the hidraw devices,
# - the service runs as relaydesk-mqtt in the group relaydesk, without
#   capabilities or a way to gain privileges, under a system call filter,
# - a board plugged in (the USB gadget HID function with the IDs 5131:2007
#   on the dummy host controller) gets its hidraw node for the group
#   relaydesk (mode 0660) from the installed udev rule, and the service
#   opens it: the board, named by its USB port, reads online, and the board
#   list has its port,
# - a command published to the broker reaches the board as its frame (read
#   on the gadget's side, /dev/hidg0), and its state comes back,
# - `systemctl stop` ends the bridge cleanly (status 0), with the board and
#   the bridge offline.
# The last line is "E2E-RESULT: 0", or "E2E-RESULT: " and what failed.
export PATH=/bin
base=relaydesk/e2e-guest
sub=/e2e/mqtt/mosquitto_sub
pub=/e2e/mqtt/mosquitto_pub

step() { echo "E2E step: $*"; }
finish() {
  echo "--- journal"
  journalctl --no-pager -o short-monotonic 2>/dev/null | tail -n 60
  echo "E2E-RESULT: $1"
  exit 0
}
# The retained message on $1 once it reads $2, tried for up to $3 seconds.
wait_retained() {
  i=0
  while [ "$i" -lt "$3" ]; do
    value=$($sub -h 127.0.0.1 -t "$1" -C 1 -W 1 2>/dev/null)
    [ "$value" = "$2" ] && return 0
    i=$((i + 1))
  done
  echo "E2E step: $1 reads '$value', not '$2'"
  return 1
}

step "service check: $(systemctl is-active relaydesk-mqtt.service) relaydesk-mqtt, $(systemctl is-active mosquitto.service) broker"
grep -q ' hidraw$' /proc/devices || finish "hidraw is not registered: the HID core was not loaded before the service"
for module in dummy_hcd usbhid hid-generic libcomposite usb_f_hid; do
  modprobe "$module" || finish "modprobe $module failed"
done
grep -q ' /sys/kernel/config ' /proc/mounts || mount -t configfs configfs /sys/kernel/config ||
  finish "configfs does not mount"

pid=$(systemctl show -p MainPID --value relaydesk-mqtt.service)
[ -n "$pid" ] && [ "$pid" != 0 ] || finish "relaydesk-mqtt.service does not run"
uid=$(awk -F: '$1 == "relaydesk-mqtt" { print $3 }' /etc/passwd)
gid=$(awk -F: '$1 == "relaydesk" { print $3 }' /etc/group)
status=/proc/$pid/status
step "bridge process $pid: $(grep -E '^(Uid|Gid|CapEff|NoNewPrivs|Seccomp):' "$status" | tr -s '\t\n' '  ')"
# name|what /proc/PID/status must say
for expected in "Uid|$uid $uid $uid $uid" "Gid|$gid $gid $gid $gid" "CapEff|0000000000000000" \
                "CapBnd|0000000000000000" "NoNewPrivs|1" "Seccomp|2"; do
  key=${expected%%|*} want=${expected#*|}
  have=$(awk -v k="$key:" '$1 == k { $1 = ""; sub(/^ /, ""); print }' "$status")
  [ "$have" = "$want" ] || finish "the bridge has $key '$have', expected '$want'"
done

step "plugging in a board: a USB HID gadget 5131:2007, without a serial number"
gadget=/sys/kernel/config/usb_gadget/relay
mkdir "$gadget" "$gadget/strings/0x409" "$gadget/configs/c.1" "$gadget/functions/hid.board" ||
  finish "the gadget cannot be made in configfs"
echo 0x5131 >"$gadget/idVendor"
echo 0x2007 >"$gadget/idProduct"
echo "USB relay board" >"$gadget/strings/0x409/product"
echo 0 >"$gadget/functions/hid.board/protocol"
echo 0 >"$gadget/functions/hid.board/subclass"
echo 8 >"$gadget/functions/hid.board/report_length"
cat /e2e/report-descriptor >"$gadget/functions/hid.board/report_desc"
ln -s "$gadget/functions/hid.board" "$gadget/configs/c.1/"
ls /sys/class/udc >/tmp/udc
read -r udc </tmp/udc
echo "$udc" >"$gadget/UDC" || finish "the gadget does not bind to the UDC '$udc'"

node=
i=0
while [ "$i" -lt 100 ] && [ -z "$node" ]; do
  for candidate in /dev/hidraw*; do
    [ -c "$candidate" ] && [ "$(stat -c '%G %a' "$candidate")" = "relaydesk 660" ] && node=$candidate
  done
  sleep 0.1
  i=$((i + 1))
done
ls -l /dev/hidraw* /dev/hidg* 2>&1
[ -n "$node" ] || finish "no hidraw node of the group relaydesk with mode 660 within 10 s"
# The USB interface the node hangs off, 1-1:1.0: the port is 1-1.
interface=$(basename "$(dirname "$(readlink -f "/sys/class/hidraw/${node#/dev/}/device")")")
port=${interface%%:*}
board=p-$(echo "$port" | tr -c 'A-Za-z0-9_\n-' '_')
step "udev gave $node (USB port $port) to the group relaydesk; the board's id is $board"
cat /dev/hidg0 >/tmp/frames &
frames=$!
wait_retained "$base/$board/availability" online 20 || finish "the board does not read online"
boards=$($sub -h 127.0.0.1 -t "$base/boards" -C 1 -W 2)
step "boards: $boards"
case $boards in
  *"\"id\": \"$board\""*"\"port\": \"$port\""*) ;;
  *) finish "the board list does not have $board on port $port" ;;
esac

step "relay 5 on, through the broker"
$pub -h 127.0.0.1 -q 1 -t "$base/$board/relay/5/set" -m ON || finish "mosquitto_pub failed"
wait_retained "$base/$board/relay/5" ON 10 || finish "no state echo ON for relay 5"
sleep 0.2
seen=$(od -An -v -tx1 /tmp/frames | tr -s ' \n' '  ')
step "the board got:$seen"
[ "$seen" = " a0 05 01 a6 00 00 00 00 " ] || finish "the board got '$seen', not the frame of relay 5 on"

step "systemctl stop relaydesk-mqtt"
systemctl stop relaydesk-mqtt.service
result=$(systemctl show -p Result --value relaydesk-mqtt.service)
code=$(systemctl show -p ExecMainStatus --value relaydesk-mqtt.service)
[ "$result" = success ] && [ "$code" = 0 ] || finish "the bridge stopped with result '$result', status '$code'"
wait_retained "$base/$board/availability" offline 5 || finish "the board does not read offline after the stop"
wait_retained "$base/status" offline 5 || finish "the bridge does not read offline after the stop"
sleep 0.2
seen=$(od -An -v -tx1 /tmp/frames | tr -s ' \n' '  ')
[ "$seen" = " a0 05 01 a6 00 00 00 00 " ] || finish "the board got '$seen' by the stop"
kill "$frames"
finish 0
