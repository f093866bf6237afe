# The guest kernel of the guest-kernel tests, and the steps every guest is
# made with (make_guest_root, guest_busybox, copy_libraries, pack_initramfs,
# boot_guest, boot_e2e_guest, run_bench_guest, at the end), sourced by them as
#
#   . guest-kernel.sh
#   ... (the script's own checks)
#   guest_kernel
#
# with $work (the test's work folder) and step, skip and fail
# (tests/support/test-steps.sh) defined. guest_kernel sets $busybox, $kernel
# (the image to boot) and $kernel_dir, whose modules/ holds hid.ko, uhid.ko and hid-generic.ko,
# usb-modules/ the modules of a USB board on the dummy host controller
# ($usb_board_modules, in load order; those the kernel lacks are missing there),
# and tree/lib/modules/RELEASE the kernel's HID, USB and configfs modules
# as the package lays them out, for a guest that loads them with modprobe.
#
# The kernel is the distribution's own (the image package the
# linux-image-amd64 package points to), fetched with apt-get download and
# kept between runs in $kernel_cache (default $work/kernel).

# The modules of a USB board on the dummy host controller, in load order:
# the USB core, the device controller pair, configfs and the gadget
# framework, FunctionFS, and the USB HID driver.
usb_board_modules=(usb-common usbcore udc-core dummy_hcd configfs libcomposite usb_f_fs usbhid)

find_cached_kernel() {
  local dir
  for dir in "$kernel_cache"/*/; do
    [[ -f $dir/ready ]] && { echo "${dir%/}"; return 0; }
  done
  return 1
}

# find_mqtt_programs: the broker and its clients as installed here
# (mosquitto, mosquitto_pub, mosquitto_sub), added to $mqtt_programs; a skip
# when one is missing.
find_mqtt_programs() {
  local program found
  for program in mosquitto mosquitto_pub mosquitto_sub; do
    found=$(PATH=$PATH:/usr/sbin:/sbin command -v "$program") ||
      skip "$program is not installed (packages mosquitto, mosquitto-clients)"
    mqtt_programs+=("$found")
  done
}

# guest_kernel: the host's tools every guest is made and booted with (qemu,
# a skip without it; cpio, xz, dpkg-deb and a static busybox, which the set
# $guest_deps, default test, of scripts/deps.sh installs), then the kernel
# and its modules, fetched once into $kernel_cache; sets $busybox, $kernel
# and $kernel_dir. A script sources this file first, for its functions, and
# calls guest_kernel once its own checks have passed.
guest_kernel() {
  command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed (package qemu-system-x86)"
  for tool in cpio xz dpkg-deb; do
    command -v "$tool" >/dev/null || fail "$tool is missing; scripts/deps.sh ${guest_deps:-test} installs it"
  done
  busybox=/bin/busybox
  [[ -x $busybox ]] && ! ldd "$busybox" >/dev/null 2>&1 ||
    fail "$busybox is missing or not static; scripts/deps.sh ${guest_deps:-test} installs busybox-static"

  kernel_cache=${kernel_cache:-$work/kernel}

  image_package=$(apt-cache depends linux-image-amd64 2>/dev/null |
                  awk '/Depends: linux-image-/ { print $2; exit }' || true)
  if [[ -n $image_package ]]; then
    kernel_dir=$kernel_cache/$image_package
  else
    # No package lists: a kernel fetched before still serves.
    kernel_dir=$(find_cached_kernel) ||
      skip "apt-cache does not know linux-image-amd64 (no package lists; run apt-get update) and no kernel is cached"
  fi

  # A cache made before the USB modules were kept is fetched again.
  if [[ ! -f $kernel_dir/ready || ! -d $kernel_dir/tree ]]; then
    step "fetching $image_package"
    rm -rf "$kernel_dir"
    mkdir -p "$kernel_dir/unpack"
    (cd "$kernel_dir" && apt-get download -q "$image_package" >download.log 2>&1) ||
      { cat "$kernel_dir/download.log"; skip "apt-get download $image_package failed"; }
    deb=$(ls "$kernel_dir"/*.deb)
    dpkg-deb --fsys-tarfile "$deb" |
      tar -x -C "$kernel_dir/unpack" --wildcards './boot/vmlinuz-*' '*/kernel/drivers/hid/*' \
        '*/kernel/drivers/usb/common/*' '*/kernel/drivers/usb/core/*' '*/kernel/drivers/usb/gadget/*' \
        '*/kernel/fs/configfs/*' '*/modules.builtin' '*/modules.order' ||
      fail "unpacking $deb failed"
    rm -f "$deb"
    while IFS= read -r -d '' module; do
      case $module in
        *.ko.xz) xz -d "$module" ;;
        *.ko.zst) zstd -dq --rm "$module" || fail "cannot decompress $module" ;;
        *.ko.gz) gzip -d "$module" ;;
      esac
    done < <(find "$kernel_dir/unpack" -name '*.ko.*' -print0)
    mkdir -p "$kernel_dir/modules" "$kernel_dir/usb-modules"
    for module in hid uhid hid-generic; do
      found=$(find "$kernel_dir/unpack" -name "$module.ko" | head -n 1)
      [[ -n $found ]] || fail "$image_package has no $module module"
      cp "$found" "$kernel_dir/modules/$module.ko"
    done
    for module in "${usb_board_modules[@]}"; do
      found=$(find "$kernel_dir/unpack" -name "$module.ko" | head -n 1)
      [[ -z $found ]] || cp "$found" "$kernel_dir/usb-modules/$module.ko"
    done
    mkdir -p "$kernel_dir/tree"
    [[ ! -d $kernel_dir/unpack/lib ]] || mv "$kernel_dir/unpack/lib" "$kernel_dir/tree/"
    [[ ! -d $kernel_dir/unpack/usr/lib ]] || mv "$kernel_dir/unpack/usr/lib" "$kernel_dir/tree/"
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
}

# guest_busybox ROOT: the static busybox ($busybox) in ROOT's bin/, with a
# link there for each of its applets that bin/ does not have yet.
guest_busybox() {
  local root=$1 applet
  mkdir -p "$root/bin"
  cp "$busybox" "$root/bin/busybox"
  for applet in $("$busybox" --list); do
    [[ -e $root/bin/$applet ]] || ln -s busybox "$root/bin/$applet"
  done
}

# make_guest_root ROOT INIT [FOLDER...]: a fresh ROOT with busybox
# (guest_busybox), INIT as its /init, the start every guest's init shares
# (guest-boot.sh) as /etc/guest-boot.sh, the kernel's HID modules in
# lib/modules/e2e/, and the FOLDERs the guest's programs go in.
make_guest_root() {
  local root=$1 init=$2 folder
  shift 2
  rm -rf "$root"
  mkdir -p "$root"/{bin,dev,proc,sys,tmp,etc,lib/modules/e2e}
  for folder in "$@"; do
    mkdir -p "$root/$folder"
  done
  guest_busybox "$root"
  cp "$init" "$root/init"
  chmod 755 "$root/init"
  cp "$(dirname "${BASH_SOURCE[0]}")/guest-boot.sh" "$root/etc/guest-boot.sh"
  cp "$kernel_dir"/modules/*.ko "$root/lib/modules/e2e/"
}

# usb_board_unsupported: why the kernel cannot carry a USB board on its
# dummy host controller (the first module of one it lacks, neither a module
# nor built in); nothing, and status 1, when it can.
usb_board_unsupported() {
  local module builtin
  builtin=$(find "$kernel_dir/tree" -name modules.builtin | head -n 1)
  for module in "${usb_board_modules[@]}"; do
    [[ -f $kernel_dir/usb-modules/$module.ko ]] && continue
    [[ -n $builtin ]] && grep -q "/${module//-/[-_]}\.ko\$" "$builtin" && continue
    echo "the kernel $(basename "$kernel_dir") has no $module module, which a board on its dummy USB host controller needs"
    return 0
  done
  return 1
}

# copy_usb_modules ROOT: the modules of a USB board into ROOT's
# lib/modules/e2e, with the list of them in load order as usb-modules
# there (load_usb_modules in guest-boot.sh reads it).
copy_usb_modules() {
  local root=$1 module
  : >"$root/lib/modules/e2e/usb-modules"
  for module in "${usb_board_modules[@]}"; do
    [[ -f $kernel_dir/usb-modules/$module.ko ]] || continue
    cp "$kernel_dir/usb-modules/$module.ko" "$root/lib/modules/e2e/"
    echo "$module" >>"$root/lib/modules/e2e/usb-modules"
  done
}

# guest_root_account ROOT: root's entries in ROOT's /etc/passwd and
# /etc/group, for the broker, which looks its user up (root, from its
# configuration).
guest_root_account() {
  echo 'root:x:0:0:root:/:/bin/sh' >"$1/etc/passwd"
  echo 'root:x:0:' >"$1/etc/group"
}

# pack_initramfs ROOT OUT: ROOT as a newc cpio archive, the initramfs.
pack_initramfs() {
  (cd "$1" && find . | cpio -o -H newc --quiet) >"$2"
}

# copy_libraries ROOT PROGRAM...: every library ldd names for the programs,
# and the loader, into ROOT at the paths the programs ask for.
copy_libraries() {
  local root=$1 lib
  shift
  for lib in $(for program in "$@"; do ldd "$program"; done |
               awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' | sort -u); do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
}

# boot_guest INITRAMFS APPEND LOG WHAT: boots $kernel with INITRAMFS and the
# kernel command line APPEND within $guest_timeout, its serial console
# copied to LOG, and ends the test with what the guest's last
# "E2E-RESULT: <code>" line says (WHAT names who wrote it, for the message).
# qemu emulates the processor, the same on every machine, unless $guest_kvm
# is set (the benchmarks, for times near the host's).
boot_guest() {
  local initramfs=$1 append=$2 log=$3 what=$4 start result
  local accel=(-accel tcg -cpu max)
  [[ -n ${guest_kvm:-} ]] && accel=(-accel kvm -cpu host)
  step "booting the guest (log: $log)"
  start=$SECONDS
  # The memory holds the initramfs twice while the kernel unpacks it (the
  # bridge brings Qt Core and ICU, some 60 MB), then the programs.
  timeout --kill-after=5 "$guest_timeout" qemu-system-x86_64 \
    "${accel[@]}" -m 512M -nodefaults -no-reboot -display none -serial stdio \
    -kernel "$kernel" -initrd "$initramfs" -append "$append" </dev/null 2>&1 | tr -d '\r' | tee "$log" || true
  step "guest ended after $((SECONDS - start)) s"

  result=$(sed -n 's/^E2E-RESULT: //p' "$log" | tail -n 1)
  case $result in
    0) step "passed"; exit 0 ;;
    "") fail "the guest ended without a result (timeout after ${guest_timeout} s, or a crash)" ;;
    *) fail "$what in the guest ended with: $result" ;;
  esac
}

# The kernel command line every guest boots with; parameters the kernel
# does not know reach init as environment.
guest_append="console=ttyS0 quiet panic=-1 rdinit=/init"

# boot_e2e_guest ROOT WHAT [PARAMETER...]: packs ROOT as $work/initramfs.cpio
# and boots it (boot_guest, the log in $work/serial.log) with E2E_TIMEOUT
# ($driver_timeout), the PARAMETERs and this shell's ASAN_OPTIONS and
# UBSAN_OPTIONS on the kernel command line; ends the test with the guest's
# result.
boot_e2e_guest() {
  local root=$1 what=$2 append name
  shift 2
  append="$guest_append E2E_TIMEOUT=$driver_timeout"
  [[ $# == 0 ]] || append+=" $*"
  for name in ASAN_OPTIONS UBSAN_OPTIONS; do
    [[ -n ${!name:-} ]] && append+=" $name=${!name}"
  done
  pack_initramfs "$root" "$work/initramfs.cpio"
  boot_guest "$work/initramfs.cpio" "$append" "$work/serial.log" "$what"
}

# run_bench_guest ROOT TITLE: packs ROOT as $work/initramfs.cpio, boots that
# benchmark's guest with BENCH_ROUNDS ($rounds) and BENCH_WARMUP ($warmup)
# (its log in $work), shows only its steps while it runs well, and prints
# "== TITLE" with whether the processor was emulated, then the figures its
# init printed between BENCH-BEGIN and BENCH-END; on a failure the whole
# log, and the benchmark's exit code.
run_bench_guest() {
  local root=$1 title=$2 initramfs=$work/initramfs.cpio log=$work/serial.log status=0
  local append="$guest_append BENCH_ROUNDS=$rounds BENCH_WARMUP=$warmup"
  pack_initramfs "$root" "$initramfs"
  (boot_guest "$initramfs" "$append" "$log" "the benchmark") >"$work/boot.log" 2>&1 || status=$?
  grep -E '^(bench step|E2E step):' "$work/boot.log" || true
  if [[ $status != 0 ]]; then
    cat "$work/boot.log"
    exit "$status"
  fi
  echo "== $title ($([[ -n ${guest_kvm:-} ]] && echo KVM || echo "emulated, no KVM"))"
  sed -n '/^BENCH-BEGIN$/,/^BENCH-END$/p' "$log" | sed '1d;$d'
}
