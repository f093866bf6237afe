#!/usr/bin/env bash
# Runs the board-link driver against vboard inside a guest kernel that has
# uhid, since the build machines have neither USB nor uhid, and the MQTT
# bridge there with this machine's Mosquitto broker and clients:
#
#   run-guest.sh E2E_DRIVER VBOARD RELAYDESK_MQTT WORK_DIR
#
# The guest is the distribution's own kernel (the image package the
# linux-image-amd64 package points to, fetched with apt-get download and kept
# in WORK_DIR/kernel), with its hid, uhid and hid-generic modules, booted by
# qemu without acceleration and a small initramfs made here of busybox, the
# programs (the driver, vboard, relaydesk-mqtt, mosquitto, mosquitto_pub,
# mosquitto_sub) and the shared libraries they load. The outcome is read from
# the guest's serial console: qemu's exit code tells nothing about the test.
#
# Exit code 0 when the driver passed, 77 (skipped) when qemu, the kernel or
# Mosquitto cannot be had on this machine, 1 otherwise.
set -euo pipefail

driver=$1
vboard=$2
bridge=$3
work=$4
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"

# Seconds: for the driver inside the guest, and for the whole guest.
driver_timeout=100
guest_timeout=150

# A skip is a failure under the project's test command (RELAYDESK_REQUIRE_E2E=1).
. "$here/../support/test-steps.sh" E2E "E2E step:" RELAYDESK_REQUIRE_E2E

command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed (package qemu-system-x86)"
# The broker and its clients, as installed here, go into the guest.
mqtt_programs=("$bridge")
for program in mosquitto mosquitto_pub mosquitto_sub; do
  found=$(PATH=$PATH:/usr/sbin:/sbin command -v "$program") ||
    skip "$program is not installed (packages mosquitto, mosquitto-clients)"
  mqtt_programs+=("$found")
done
for tool in cpio xz dpkg-deb; do
  command -v "$tool" >/dev/null || fail "$tool is missing; scripts/deps.sh test installs it"
done
busybox=/bin/busybox
[[ -x $busybox ]] && ! ldd "$busybox" >/dev/null 2>&1 ||
  fail "$busybox is missing or not static; scripts/deps.sh test installs busybox-static"

# --- The kernel and its modules, from one package, kept between runs.
kernel_cache=$work/kernel
find_cached_kernel() {
  local dir
  for dir in "$kernel_cache"/*/; do
    [[ -f $dir/ready ]] && { echo "${dir%/}"; return 0; }
  done
  return 1
}

image_package=$(apt-cache depends linux-image-amd64 2>/dev/null |
                awk '/Depends: linux-image-/ { print $2; exit }' || true)
if [[ -n $image_package ]]; then
  kernel_dir=$kernel_cache/$image_package
else
  # No package lists: a kernel fetched before still serves.
  kernel_dir=$(find_cached_kernel) ||
    skip "apt-cache does not know linux-image-amd64 (no package lists; run apt-get update) and no kernel is cached"
fi

if [[ ! -f $kernel_dir/ready ]]; then
  step "fetching $image_package"
  rm -rf "$kernel_dir"
  mkdir -p "$kernel_dir/unpack"
  (cd "$kernel_dir" && apt-get download -q "$image_package" >download.log 2>&1) ||
    { cat "$kernel_dir/download.log"; skip "apt-get download $image_package failed"; }
  deb=$(ls "$kernel_dir"/*.deb)
  dpkg-deb --fsys-tarfile "$deb" |
    tar -x -C "$kernel_dir/unpack" --wildcards './boot/vmlinuz-*' \
      '*/kernel/drivers/hid/hid.ko*' '*/kernel/drivers/hid/uhid.ko*' '*/kernel/drivers/hid/hid-generic.ko*' ||
    fail "unpacking $deb failed"
  rm -f "$deb"
  mkdir -p "$kernel_dir/modules"
  for module in hid uhid hid-generic; do
    found=$(find "$kernel_dir/unpack" -name "$module.ko*" | head -n 1)
    [[ -n $found ]] || fail "$image_package has no $module module"
    case $found in
      *.ko) cp "$found" "$kernel_dir/modules/$module.ko" ;;
      *.ko.xz) xz -dc "$found" >"$kernel_dir/modules/$module.ko" ;;
      *.ko.zst) zstd -dqc "$found" >"$kernel_dir/modules/$module.ko" || fail "cannot decompress $found" ;;
      *.ko.gz) gzip -dc "$found" >"$kernel_dir/modules/$module.ko" ;;
      *) fail "unknown module file $found" ;;
    esac
  done
  vmlinuz=$(ls "$kernel_dir"/unpack/boot/vmlinuz-*)
  # The uncompressed kernel boots in half the time: take the xz payload out
  # of the boot image (at the first offset of the xz magic FD 37 7A 58 5A 00
  # that decompresses to an ELF file), else boot the image as it is.
  cp "$vmlinuz" "$kernel_dir/vmlinuz"
  for offset in $(LC_ALL=C grep -obUaP '\xFD7zXZ\x00' "$vmlinuz" 2>/dev/null | cut -d: -f1); do
    # xz stops reading at the end of the stream: no pipe, so tail's broken
    # pipe does not count as a failure.
    if xz -dc --single-stream < <(tail -c +$((offset + 1)) "$vmlinuz") >"$kernel_dir/vmlinux" 2>/dev/null &&
       [[ $(head -c 4 "$kernel_dir/vmlinux" | od -An -tx1 | tr -d ' \n') == 7f454c46 ]]; then
      break
    fi
    rm -f "$kernel_dir/vmlinux"
  done
  rm -rf "$kernel_dir/unpack"
  touch "$kernel_dir/ready"
fi
kernel=$kernel_dir/vmlinuz
[[ -f $kernel_dir/vmlinux ]] && kernel=$kernel_dir/vmlinux
step "kernel $(basename "$kernel_dir"), booting $(basename "$kernel")"

# --- The initramfs: busybox, init, the two programs and their libraries.
root=$work/root
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,etc,e2e/mqtt,lib/modules/e2e}
cp "$busybox" "$root/bin/busybox"
for applet in $("$busybox" --list); do
  [[ -e $root/bin/$applet ]] || ln -s busybox "$root/bin/$applet"
done
cp "$here/guest-init.sh" "$root/init"
chmod 755 "$root/init"
cp "$kernel_dir"/modules/*.ko "$root/lib/modules/e2e/"
cp "$driver" "$root/e2e/e2e_driver"
cp "$vboard" "$root/e2e/vboard"
for program in "${mqtt_programs[@]}"; do
  cp "$program" "$root/e2e/mqtt/"
done
# The broker looks its user up (root, from its configuration).
echo 'root:x:0:0:root:/:/bin/sh' >"$root/etc/passwd"
echo 'root:x:0:' >"$root/etc/group"
# Every library ldd names, and the loader, at the paths the programs ask for.
for lib in $(for program in "$driver" "$vboard" "${mqtt_programs[@]}"; do ldd "$program"; done |
             awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' | sort -u); do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
initramfs=$work/initramfs.cpio
(cd "$root" && find . | cpio -o -H newc --quiet) >"$initramfs"

# --- Boot. Parameters the kernel does not know reach init as environment.
append="console=ttyS0 quiet panic=-1 rdinit=/init E2E_TIMEOUT=$driver_timeout"
for name in ASAN_OPTIONS UBSAN_OPTIONS; do
  [[ -n ${!name:-} ]] && append+=" $name=${!name}"
done
# The memory holds the initramfs twice while the kernel unpacks it (the
# bridge brings Qt Core and ICU, some 60 MB), then the programs.
log=$work/serial.log
step "booting the guest (log: $log)"
start=$SECONDS
timeout --kill-after=5 "$guest_timeout" qemu-system-x86_64 \
  -accel tcg -cpu max -m 512M -nodefaults -no-reboot -display none -serial stdio \
  -kernel "$kernel" -initrd "$initramfs" -append "$append" </dev/null 2>&1 | tr -d '\r' | tee "$log" || true
step "guest ended after $((SECONDS - start)) s"

result=$(sed -n 's/^E2E-RESULT: //p' "$log" | tail -n 1)
case $result in
  0) step "passed"; exit 0 ;;
  "") fail "the guest ended without a result (timeout after ${guest_timeout} s, or a crash)" ;;
  *) fail "the driver in the guest ended with: $result" ;;
esac
