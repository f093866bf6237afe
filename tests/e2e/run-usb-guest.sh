#!/usr/bin/env bash
# Runs the USB-bus driver (UsbBusTest.cpp) in a guest kernel whose dummy
# host controllers carry boards made by vboard --usb: the kernel's USB core,
# usbhid and hidraw between the boards and the programs, and beside relayctl
# and the MQTT bridge two drivers that are not ours, Debian's usbrelay
# (hidapi over hidraw) and a pyusb client (usb-relay-client.py, libusb) with
# labgrid's driver for these boards, on this machine's python3, pyusb,
# labgrid and libusb:
#
#   run-usb-guest.sh E2E_USB_DRIVER VBOARD RELAYDESK_MQTT WORK_DIR RELAYCTL KERNEL_CACHE
#
# The kernel is run-guest.sh's (guest-kernel.sh, kept in KERNEL_CACHE) with
# its USB and gadget modules. Exit code 0 when the driver passed, 77
# (skipped) when qemu, the kernel's USB gadget modules, usbrelay, pyusb,
# labgrid or Mosquitto cannot be had on this machine, 1 otherwise.
set -euo pipefail

driver=$1
vboard=$2
bridge=$3
work=$4
relayctl=$5
kernel_cache=$6
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"

driver_timeout=150
guest_timeout=200

. "$here/../support/test-steps.sh" E2E "E2E step:" RELAYDESK_REQUIRE_E2E
. "$here/guest-kernel.sh"

mqtt_programs=("$bridge")
find_mqtt_programs
usbrelay=$(PATH=$PATH:/usr/sbin:/sbin command -v usbrelay) || skip "usbrelay is not installed (package usbrelay)"
# The distribution's python3 and pyusb, not one a user put first on PATH.
python=/usr/bin/python3
[[ -x $python ]] || skip "$python is not installed (package python3)"
"$python" -c 'import usb.core, usb.backend.libusb1' 2>/dev/null || skip "pyusb is not installed (package python3-usb)"
# A lab automation tool's own driver for these boards, run by the client.
agent=/usr/lib/python3/dist-packages/labgrid/util/agents/usb_hid_relay.py
[[ -f $agent ]] || skip "$agent is missing (package python3-labgrid)"
libusb=$("$python" -c 'import ctypes.util; print(ctypes.util.find_library("usb-1.0") or "")')
# awk reads to the end: ldconfig must not meet a closed pipe (pipefail).
libusb=$(ldconfig -p 2>/dev/null | awk -v name="$libusb" '$1 == name && !found { print $NF; found = 1 }' || true)
[[ -n $libusb && -f $libusb ]] || skip "libusb-1.0 is not installed (package libusb-1.0-0)"

guest_kernel
if why=$(usb_board_unsupported); then
  skip "$why"
fi

root=$work/root
make_guest_root "$root" "$here/usb-guest-init.sh" e2e/mqtt e2e/python
copy_usb_modules "$root"
cp "$driver" "$root/e2e/e2e_usb_driver"
cp "$vboard" "$root/e2e/vboard"
cp "$relayctl" "$root/e2e/relayctl"
cp "$usbrelay" "$root/e2e/usbrelay"
for program in "${mqtt_programs[@]}"; do
  cp "$program" "$root/e2e/mqtt/"
done
guest_root_account "$root"

# python3 with only the modules the client imports, at the paths the
# interpreter looks for them (its standard library, pyusb's package), and
# libusb where the client is told to load it from.
cp "$here/usb-relay-client.py" "$root/e2e/python/"
mkdir -p "$root$(dirname "$agent")"
cp "$agent" "$root$agent"
echo "$agent" >"$root/e2e/python/agent-path"
mkdir -p "$root$(dirname "$python")"
cp -L "$python" "$root$python"
python_files=()
while IFS= read -r file; do
  mkdir -p "$root$(dirname "$file")"
  cp -L "$file" "$root$file"
  python_files+=("$file")
done < <(cd "$here" && "$python" -S -c '
import sys
sys.path.append("/usr/lib/python3/dist-packages")
import runpy
runpy.run_path("usb-relay-client.py", run_name="client")
for module in list(sys.modules.values()):
    path = getattr(module, "__file__", None)
    if path and path.startswith("/"):
        print(path)
')
# pyusb loads its backends when asked: its package is taken whole.
usb_package=$("$python" -c 'import usb, os; print(os.path.dirname(usb.__file__))')
mkdir -p "$root$(dirname "$usb_package")"
cp -r "$usb_package" "$root$usb_package"
mkdir -p "$root$(dirname "$libusb")"
cp -L "$libusb" "$root$libusb"
echo "$libusb" >"$root/e2e/python/libusb-path"
so_files=()
for file in "${python_files[@]}"; do
  [[ $file == *.so ]] && so_files+=("$file")
done
copy_libraries "$root" "$driver" "$vboard" "$relayctl" "$usbrelay" "${mqtt_programs[@]}" "$python" "$libusb" \
  "${so_files[@]}"

boot_e2e_guest "$root" "the USB-bus driver"
