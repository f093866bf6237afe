#!/usr/bin/env bash
# relayctl's start beside usbrelay's on the same board: a virtual
# 16c0:05df board (vboard over uhid) in a guest kernel, since build
# machines have neither USB nor uhid. The guest is the end-to-end tests'
# (tests/e2e/guest-kernel.sh: the distribution's kernel, a busybox
# initramfs), its processor emulated by qemu, many times slower than the
# host's, so the ratio tells more than the times; BENCH_GUEST_KVM=1 runs it
# under KVM instead (a nested KVM may fail to boot the guest).
# cli-start-init.sh runs bench_process_start there; the figures are printed
# at the end, and, where strace is installed, each command's system calls
# and how many of them named a path in sysfs.
#
#   cli-start-guest.sh BUILD-DIR WORK-DIR [ROUNDS (1000) [WARM-UP (50)]]
#
# BUILD-DIR holds relayctl, vboard and bench_process_start (a release build).
# Exit code 0 with the figures, 77 when qemu, the kernel or usbrelay cannot
# be had here, 1 otherwise.
set -euo pipefail

build=$1
work=$2
rounds=${3:-1000}
warmup=${4:-50}
here=$(cd "$(dirname "$0")" && pwd)
e2e=$here/../tests/e2e
mkdir -p "$work"
guest_deps=bench

. "$here/../tests/support/test-steps.sh" "cli-start bench" "bench step:" RELAYDESK_REQUIRE_BENCH_GUEST
. "$e2e/guest-kernel.sh"

usbrelay=$(command -v usbrelay) || skip "usbrelay is not installed (scripts/deps.sh bench installs it)"
programs=("$build/cli/relayctl" "$build/tools/vboard/vboard" "$build/bench/bench_process_start" "$usbrelay")
for program in "${programs[@]}"; do
  [[ -x $program ]] || fail "$program is not built"
done
# With strace the guest also counts each program's system calls and its
# looks at sysfs, once a command, before the rounds.
if strace=$(command -v strace); then
  programs+=("$strace")
fi

# Seconds for the whole guest: the runs, emulated when there is no KVM.
if [[ -n ${BENCH_GUEST_KVM:-} ]]; then
  guest_kvm=1
  guest_timeout=$((60 + rounds * 6 / 50))
else
  guest_timeout=$((120 + rounds * 6 / 2))
fi

guest_kernel

root=$work/root
make_guest_root "$root" "$here/cli-start-init.sh" bench
cp "${programs[@]}" "$root/bench/"
copy_libraries "$root" "${programs[@]}"

run_bench_guest "$root" "relayctl beside usbrelay, a 16c0:05df board (vboard) in a guest kernel"
