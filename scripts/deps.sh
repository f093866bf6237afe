#!/usr/bin/env bash
# Installs the Debian/Ubuntu packages that building, running or testing
# relaydesk needs and that are not installed yet.
#   scripts/deps.sh run    what building and starting the panel needs
#   scripts/deps.sh test   what building and running the tests needs
#   scripts/deps.sh bench  what building and running the benchmarks needs
set -euo pipefail

build=(cmake g++ ninja-build pkg-config qt6-base-dev qt6-base-dev-tools qt6-svg-dev
       libqt6svg6 libgl-dev libhidapi-dev libudev-dev libmosquitto-dev libssl-dev
       libmicrohttpd-dev libcrypt-dev libgnutls28-dev)
case "${1:-run}" in
  run)  wanted=("${build[@]}" fonts-noto-cjk qt6-translations-l10n) ;;
  bench) wanted=("${build[@]}" libbenchmark-dev fonts-noto-cjk strace mosquitto
              usbrelay qemu-system-x86 busybox-static cpio xz-utils zstd
              chromium chromium-driver python3-selenium python3-paho-mqtt valgrind) ;;
  test) wanted=("${build[@]}" libgtest-dev libbenchmark-dev fonts-noto-cjk qt6-translations-l10n
             desktop-file-utils appstream bash-completion python3
             dpkg-dev lintian groff-base systemd zstd
             qemu-system-x86 busybox-static cpio xz-utils fonts-dejavu-core
             usbrelay python3-usb libusb-1.0-0
             dbus-daemon dbus-bin at-spi2-core xvfb xdotool
             clang libclang-rt-dev clang-format clang-tidy
             mosquitto mosquitto-clients python3-paho-mqtt python3-labgrid openssl nats-server
             python3-bcrypt
             chromium chromium-driver python3-selenium) ;;
  *) echo "usage: $0 run|test|bench" >&2; exit 2 ;;
esac

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)

# The end-to-end test and the cli-start benchmark fetch the guest kernel
# with apt-get download, which needs the package lists.
updated=0
if [[ "${1:-run}" == test || "${1:-run}" == bench ]] && ! compgen -G '/var/lib/apt/lists/*Packages*' >/dev/null; then
  "${sudo[@]}" apt-get update -qq
  updated=1
fi

missing=()
for package in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0
echo "Installing: ${missing[*]}"
[[ $updated -eq 1 ]] || "${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
