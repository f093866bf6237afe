#!/usr/bin/env bash
# Runs the board-link driver against vboard inside a guest kernel that has
# uhid, since the build machines have neither USB nor uhid, and the MQTT
# bridge there with this machine's Mosquitto broker and clients:
#
#   run-guest.sh E2E_DRIVER VBOARD RELAYDESK_MQTT WORK_DIR RELAYCTL [WEB_MODULE]
#
# The guest is the distribution's own kernel (the image package the
# linux-image-amd64 package points to, fetched with apt-get download and kept
# in WORK_DIR/kernel), with its hid, uhid and hid-generic modules, booted by
# qemu without acceleration and a small initramfs made here of busybox, the
# programs (the driver, vboard, relaydesk-mqtt, mosquitto, mosquitto_pub,
# mosquitto_sub) and the shared libraries they load. The outcome is read from
# the guest's serial console: qemu's exit code tells nothing about the test.
#
# WEB_MODULE (relaydesk-mqtt-web.so, for a driver that turns the daemon's web
# face on) goes where the daemon looks for it: at the place relative to the
# daemon it has in the build tree, which is the installed one.
#
# Exit code 0 when the driver passed, 77 (skipped) when qemu, the kernel or
# Mosquitto cannot be had on this machine, 1 otherwise.
set -euo pipefail

driver=$1
vboard=$2
bridge=$3
work=$4
relayctl=$5
web_module=${6:-}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"

# Seconds: for the driver inside the guest, and for the whole guest.
driver_timeout=100
guest_timeout=150

# A skip is a failure under the project's test command (RELAYDESK_REQUIRE_E2E=1).
. "$here/../support/test-steps.sh" E2E "E2E step:" RELAYDESK_REQUIRE_E2E
. "$here/guest-kernel.sh"

# The broker and its clients, as installed here, go into the guest.
mqtt_programs=("$bridge")
find_mqtt_programs

# --- The kernel and its modules, from one package, kept between runs.
guest_kernel

# --- The initramfs: busybox, init, the two programs and their libraries.
root=$work/root
make_guest_root "$root" "$here/guest-init.sh" e2e/mqtt
cp "$driver" "$root/e2e/e2e_driver"
cp "$vboard" "$root/e2e/vboard"
cp "$relayctl" "$root/e2e/relayctl"
for program in "${mqtt_programs[@]}"; do
  cp "$program" "$root/e2e/mqtt/"
done
modules=()
if [[ -n $web_module ]]; then
  folder=$root/e2e/mqtt/$(realpath --relative-to="$(dirname "$bridge")" "$(dirname "$web_module")")
  mkdir -p "$folder"
  cp "$web_module" "$folder/"
  modules+=("$web_module")
fi
guest_root_account "$root"
copy_libraries "$root" "$driver" "$vboard" "$relayctl" "${mqtt_programs[@]}" "${modules[@]}"

# --- Boot.
boot_e2e_guest "$root" "the driver"
