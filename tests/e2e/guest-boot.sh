# The start every guest's init shares (make_guest_root puts this file in the
# guest as /etc/guest-boot.sh; an init sources it, then calls these):
#   guest_mounts       /proc, /sys and /dev
#   finish CODE        prints "E2E-RESULT: CODE", the line the host reads
#                      the outcome from, and powers the guest off
#   load_hid_modules   the kernel's HID modules from /lib/modules/e2e, and
#                      a check that /dev/uhid is there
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
