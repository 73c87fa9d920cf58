#!/bin/sh
# Runs inside the test VM as its first process after the initramfs: mounts
# what the VM needs, brings up the system bus, runs the command that vm.sh
# was given, leaves its status in the share and ends the VM. The emulated
# controllers and Debian's real bluetoothd are started by each test, through
# tests/support/bluez/real_bluez.py.
share=/kavrel-share
exec >"$share/guest.log" 2>&1
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root LANG=C.UTF-8
here="$(dirname "$0")"
status=1

finish() {
  echo "$status" >"$share/status"
  sync
  echo b >/proc/sysrq-trigger
}
trap finish EXIT

mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/pts /dev/shm && mount -t devpts devpts /dev/pts && mount -t tmpfs tmpfs /dev/shm
# What udev would make, and bash's process substitution needs.
ln -sf /proc/self/fd /dev/fd
ln -sf /proc/self/fd/0 /dev/stdin && ln -sf /proc/self/fd/1 /dev/stdout && ln -sf /proc/self/fd/2 /dev/stderr
mount -t tmpfs tmpfs /run
# /tmp stays the overlay's: the build under test may live there.
mount -t tmpfs tmpfs /var/lib/bluetooth 2>/dev/null || { mkdir -p /var/lib/bluetooth; mount -t tmpfs tmpfs /var/lib/bluetooth; }
hostname kavrel-vm
mkdir -p /lib/modules && mount --bind "$(cat "$share/modules")" /lib/modules
# Loaded on demand, these miss the kernel's 2 s HCI command timeout under TCG.
modprobe -a hci_vhci algif_hash algif_skcipher cmac ecb || exit 1

mkdir -p /run/dbus
dbus-daemon --system --fork --nopidfile || exit 1

# The command, one argument per line.
set --
while IFS= read -r arg; do set -- "$@" "$arg"; done <"$share/args"
KAVREL_VM_SHARE="$share" KAVREL_VM_DIR="$here" "$@"
status=$?
echo "guest: the command exited with $status"
