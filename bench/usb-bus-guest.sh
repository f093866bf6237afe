#!/usr/bin/env bash
# A relay command to the board's receipt over the USB stack beside the same
# over uhid (bench_board_receipt), in the end-to-end tests' guest kernel:
# a 5131:2007 vboard through /dev/uhid, then as a USB gadget on the dummy
# host controller behind usbhid; relayctl and relaydesk-mqtt (with
# mosquitto on the guest's loopback) switch it. qemu emulates the guest's
# processor unless BENCH_GUEST_KVM=1 (KVM, for times near the host's).
#
#   usb-bus-guest.sh BUILD-DIR WORK-DIR [ROUNDS (200) [WARM-UP (20)]]
#
# BUILD-DIR holds relayctl, vboard, relaydesk-mqtt and bench_board_receipt
# (a release build). Exit code 0 with the figures, 77 when qemu, the
# kernel's gadget modules or mosquitto cannot be had here, 1 otherwise.
set -euo pipefail

build=$1
work=$2
rounds=${3:-200}
warmup=${4:-20}
here=$(cd "$(dirname "$0")" && pwd)
e2e=$here/../tests/e2e
mkdir -p "$work"
guest_deps=bench

. "$here/../tests/support/test-steps.sh" "usb-bus bench" "bench step:" RELAYDESK_REQUIRE_BENCH_GUEST
. "$e2e/guest-kernel.sh"

mosquitto=$(PATH=$PATH:/usr/sbin:/sbin command -v mosquitto) || skip "mosquitto is not installed"
programs=("$build/cli/relayctl" "$build/tools/vboard/vboard" "$build/bench/bench_board_receipt")
for program in "${programs[@]}" "$build/mqtt/relaydesk-mqtt"; do
  [[ -x $program ]] || fail "$program is not built"
done

if [[ -n ${BENCH_GUEST_KVM:-} ]]; then
  guest_kvm=1
  guest_timeout=$((60 + rounds / 5))
else
  guest_timeout=$((120 + rounds * 2))
fi

guest_kernel
if why=$(usb_board_unsupported); then
  skip "$why"
fi

root=$work/root
make_guest_root "$root" "$here/usb-bus-init.sh" bench bench/mqtt
copy_usb_modules "$root"
cp "${programs[@]}" "$root/bench/"
cp "$build/mqtt/relaydesk-mqtt" "$mosquitto" "$root/bench/mqtt/"
guest_root_account "$root"
copy_libraries "$root" "${programs[@]}" "$build/mqtt/relaydesk-mqtt" "$mosquitto"

run_bench_guest "$root" "a relay command to the board's receipt, uhid beside USB, in a guest kernel"
