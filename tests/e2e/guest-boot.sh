# The start every guest's init shares (make_guest_root puts this file in the
# guest as /etc/guest-boot.sh; an init sources it, then calls these):
#   guest_mounts       /proc, /sys and /dev
#   guest_start        guest_mounts and load_hid_modules, each with its step
#                      on the console
#   finish CODE        prints "E2E-RESULT: CODE", the line the host reads
#                      the outcome from, and powers the guest off
#   load_hid_modules   the kernel's HID modules from /lib/modules/e2e, and
#                      a check that /dev/uhid is there
#   load_usb_modules N the modules of a USB board (copy_usb_modules in
#                      guest-kernel.sh), after the HID ones, with N dummy
#                      host controllers (ports 1-1 ... N-1), and configfs
#                      mounted
guest_mounts() {
  mount -t proc proc /proc
  mount -t sysfs sysfs /sys
  mount -t devtmpfs devtmpfs /dev
}

finish() {
  echo "E2E-RESULT: $1"
  sync
  poweroff -f
  # poweroff only returns when it failed; ending init stops the guest too.
  exit 1
}

# hid-generic is what binds to the new device and makes its hidraw node.
load_hid_modules() {
  for module in hid uhid hid-generic; do
    insmod "/lib/modules/e2e/$module.ko" || finish "insmod $module failed"
  done
  [ -c /dev/uhid ] || finish "no /dev/uhid after loading uhid"
}

guest_start() {
  guest_mounts
  echo "E2E step: guest up, kernel $(uname -r)"
  load_hid_modules
  echo "E2E step: HID drivers loaded"
}

load_usb_modules() {
  while read -r module; do
    case $module in
      dummy_hcd) insmod "/lib/modules/e2e/$module.ko" "num=$1" || finish "insmod $module num=$1 failed" ;;
      *) insmod "/lib/modules/e2e/$module.ko" || finish "insmod $module failed" ;;
    esac
  done </lib/modules/e2e/usb-modules
  grep -q ' /sys/kernel/config ' /proc/mounts || mount -t configfs configfs /sys/kernel/config ||
    finish "configfs does not mount"
  [ -d /sys/class/udc/dummy_udc.0 ] || finish "no USB device controller dummy_udc.0 after loading dummy_hcd"
}
