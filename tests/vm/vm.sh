#!/usr/bin/env bash
# vm.sh WORK GUEST [ARGS...]: boots Debian's Linux kernel under qemu (TCG)
# with this machine's root read-only underneath, runs the script GUEST inside
# with ARGS, and exits with its status. WORK is the share between the two:
# what the guest writes there is readable here afterwards, among it
# console.log (the VM's console) and guest.log (what GUEST printed).
#
# The kernel and the initramfs are made once, under KAVREL_VM_CACHE
# (default: build/vm beside this repository's other builds).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mkdir -p "$1" && cd "$1" && pwd)"
guest="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
shift 2
cache="${KAVREL_VM_CACHE:-$here/../../build/vm}"
mkdir -p "$cache"
cache="$(cd "$cache" && pwd)"

# The kernel package that linux-image-amd64 stands for, unpacked (installing
# it would pull in initramfs tools that nothing here needs).
prepare_kernel() {
  [ -f "$cache/kernel/ready" ] && return 0
  local package
  package="$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/ { print $2; exit }')"
  if [ -z "$package" ]; then  # no package lists yet
    apt-get update -q >/dev/null
    package="$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-/ { print $2; exit }')"
  fi
  [ -n "$package" ] || { echo "vm: no kernel package behind linux-image-amd64 (apt-get update?)"; return 1; }
  rm -rf "$cache/kernel" && mkdir -p "$cache/kernel"
  (cd "$cache/kernel" && apt-get download "$package" >/dev/null 2>&1 || apt-get download "$package")
  dpkg-deb -x "$cache/kernel/"*.deb "$cache/kernel/root"
  rm -f "$cache/kernel/"*.deb
  # Debian 13's kernel keeps its modules under usr/lib.
  [ -d "$cache/kernel/root/lib" ] || ln -s usr/lib "$cache/kernel/root/lib"
  local release
  release="$(ls "$cache/kernel/root/lib/modules")"
  depmod -b "$cache/kernel/root" "$release"
  echo "$release" >"$cache/kernel/ready"
}

prepare_initramfs() {
  local release
  release="$(cat "$cache/kernel/ready")"
  [ -f "$cache/initramfs.cpio" ] && [ "$cache/initramfs.cpio" -nt "$here/init" ] && return 0
  local tree="$cache/initramfs"
  rm -rf "$tree" && mkdir -p "$tree/bin" "$tree/modules" "$tree/proc" "$tree/sys" "$tree/dev"
  cp /bin/busybox "$tree/bin/busybox"
  cp "$here/init" "$tree/init"
  # In the order they depend on each other, as modprobe would load them
  # (those built into the kernel are not listed). busybox's insmod takes no
  # compressed module, and Debian 13's are xz-compressed.
  local module name
  modprobe -d "$cache/kernel/root" -S "$release" --show-depends -a virtio_pci 9pnet_virtio 9p overlay |
    awk '$1 == "insmod" { print $2 }' | while read -r module; do
      name="$(basename "$module" .xz)"
      grep -qx "$name" "$tree/modules/order" 2>/dev/null && continue
      case "$module" in
        *.ko.xz) xz -dc "$module" >"$tree/modules/$name" ;;
        *.ko) cp "$module" "$tree/modules/" ;;
        *) echo "vm: a module in a form busybox cannot load: $module"; return 1 ;;
      esac
      echo "$name" >>"$tree/modules/order"
    done
  (cd "$tree" && find . | busybox cpio -o -H newc >"$cache/initramfs.cpio.new" 2>/dev/null)
  mv "$cache/initramfs.cpio.new" "$cache/initramfs.cpio"
}

# Two VMs may start at once from a cache that is not there yet: one makes
# it while the other waits.
exec 8> "$cache/.lock"
flock 8
prepare_kernel
prepare_initramfs
flock -u 8
exec 8>&-
release="$(cat "$cache/kernel/ready")"

rm -f "$work/status" "$work/console.log" "$work/guest.log" "$work/bluetoothd.log"
# What the guest needs to know, in files: the share is all it sees of us.
echo "$guest" >"$work/guest"
printf '%s\n' "$release" >"$work/release"
echo "$cache/kernel/root/lib/modules" >"$work/modules"
: >"$work/args"
for arg in "$@"; do printf '%s\n' "$arg" >>"$work/args"; done

timeout="${KAVREL_VM_TIMEOUT:-900}"
# Hardware virtualisation where the machine offers it: only what the guest
# computes gets faster, not the radio's real-time waits. A /dev/kvm without
# VT-x or AMD-V under it (a paravirtual one, as on these machines) runs only
# guests built for it: Debian's kernel hung there at boot.
accel=tcg
if [ -r /dev/kvm ] && [ -w /dev/kvm ] && grep -qwE 'vmx|svm' /proc/cpuinfo; then accel=kvm; fi
set +e
timeout --kill-after=10 "$timeout" qemu-system-x86_64 \
  -machine q35 -accel "$accel" -cpu max -smp 2 -m 2048 \
  -nographic -no-reboot -nodefaults -serial "file:$work/console.log" -monitor none \
  -kernel "$cache/kernel/root/boot/vmlinuz-$release" -initrd "$cache/initramfs.cpio" \
  -append "console=ttyS0 panic=-1 quiet loglevel=4" \
  -virtfs "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap" \
  -virtfs "local,path=$work,mount_tag=share,security_model=none,multidevs=remap"
qemu=$?
set -e
if [ ! -f "$work/status" ]; then
  echo "vm: the guest did not finish (qemu exited with $qemu); its console:"
  cat "$work/console.log" 2>/dev/null || true
  [ -f "$work/guest.log" ] && { echo "vm: what the guest printed:"; cat "$work/guest.log"; }
  exit 1
fi
cat "$work/guest.log"
status="$(cat "$work/status")"
if [ "$status" != 0 ]; then
  echo "vm: the guest's command failed ($status); bluetoothd's log is $work/bluetoothd.log, the VM's console:"
  tail -n 50 "$work/console.log"
fi
exit "$status"
