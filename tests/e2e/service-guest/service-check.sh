#!/bin/sh
# Runs in the guest booted with systemd, once the installed relaydesk-mqtt
# service has been started as `systemctl enable --now relaydesk-mqtt` would
# start it on an installed system with a local broker. Checks, in order:
# - the HID core was loaded before the service started (modprobe@hid), so
#   the service's DeviceAllow=char-hidraw names the hidraw devices,
# - the service runs as relaydesk-mqtt in the group relaydesk, without
#   capabilities or a way to gain privileges, under a system call filter,
# - a board plugged in gets its hidraw node for the group relaydesk (mode
#   0660) from udev, and the service opens it: the board reads online,
# - a command published to the broker reaches the board as its frame, and
#   its state comes back,
# - `systemctl stop` ends the bridge cleanly (status 0), with the board and
#   the bridge offline.
# The last line is "E2E-RESULT: 0", or "E2E-RESULT: " and what failed.
export PATH=/bin
base=relaydesk/e2e-guest
board=s-E2E-SERVICE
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
# Waits up to $2 seconds for a line of the file $3 holding $1.
wait_line() {
  i=0
  while [ "$i" -lt $(($2 * 10)) ]; do
    grep -qF "$1" "$3" && return 0
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}

step "service check: $(systemctl is-active relaydesk-mqtt.service) relaydesk-mqtt, $(systemctl is-active mosquitto.service) broker"
grep -q ' hidraw$' /proc/devices || finish "hidraw is not registered: the HID core was not loaded before the service"
for module in uhid hid-generic; do
  modprobe "$module" || finish "modprobe $module failed"
done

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

step "plugging in a board"
/e2e/vboard --serial E2E-SERVICE >/tmp/vboard.log 2>&1 &
vboard=$!
node=
i=0
while [ "$i" -lt 100 ] && [ -z "$node" ]; do
  for candidate in /dev/hidraw*; do
    [ -c "$candidate" ] && [ "$(stat -c '%G %a' "$candidate")" = "relaydesk 660" ] && node=$candidate
  done
  sleep 0.1
  i=$((i + 1))
done
ls -l /dev/hidraw* 2>&1
[ -n "$node" ] || finish "no hidraw node of the group relaydesk with mode 660 within 10 s"
step "udev gave $node to the group relaydesk"
wait_retained "$base/$board/availability" online 20 || finish "the board does not read online"

step "relay 5 on, through the broker"
$pub -h 127.0.0.1 -q 1 -t "$base/$board/relay/5/set" -m ON || finish "mosquitto_pub failed"
wait_line "A0 05 01 A6 00 00 00 00 (report ID 00 dropped): relay 5 on" 10 /tmp/vboard.log ||
  finish "the frame of relay 5 on did not reach the board"
wait_retained "$base/$board/relay/5" ON 10 || finish "no state echo ON for relay 5"
cat /tmp/vboard.log

step "systemctl stop relaydesk-mqtt"
systemctl stop relaydesk-mqtt.service
result=$(systemctl show -p Result --value relaydesk-mqtt.service)
code=$(systemctl show -p ExecMainStatus --value relaydesk-mqtt.service)
[ "$result" = success ] && [ "$code" = 0 ] || finish "the bridge stopped with result '$result', status '$code'"
wait_retained "$base/$board/availability" offline 5 || finish "the board does not read offline after the stop"
wait_retained "$base/status" offline 5 || finish "the bridge does not read offline after the stop"
grep -q 'relay 5 off' /tmp/vboard.log && finish "the bridge switched relay 5 off when it stopped"
kill "$vboard"
finish 0
