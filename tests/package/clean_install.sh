#!/usr/bin/env bash
# The package as a desk that installs nothing it does not ask for gets it:
# installed with --no-install-recommends into a clean Debian root of the
# release it was built on (debootstrap's minbase, made once under
# build/clean-roots and kept pristine: each run works on an overlay of it),
# then started there offscreen and under Xvfb. It must open its window and
# say its first lines; nothing else is installed before that.
#
# usage: clean_install.sh bookworm|trixie PACKAGE.deb   (as root)
set -euo pipefail
# shellcheck source=../../scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
release="$1"
deb="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
fail() { echo "FAILED ($release): $*"; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "makes a root and mounts into it: run it as root"
ensure_packages debootstrap util-linux
top="$REPO_ROOT/build/clean-roots/$release"
pristine="$top/root"
if [ ! -f "$pristine/.kavrel-ready" ]; then
  echo "== a clean Debian $release root (debootstrap, once) =="
  rm -rf "$pristine" && mkdir -p "$top"
  debootstrap --variant=minbase "$release" "$pristine" "${KAVREL_DEBIAN_MIRROR:-http://deb.debian.org/debian}" \
    > "$top/debootstrap.log" 2>&1 || { tail -n 30 "$top/debootstrap.log"; fail "debootstrap"; }
  printf '#!/bin/sh\nexit 101\n' > "$pristine/usr/sbin/policy-rc.d" && chmod +x "$pristine/usr/sbin/policy-rc.d"
  touch "$pristine/.kavrel-ready"
fi
work="$top/run"
rm -rf "$work" && mkdir -p "$work"
cp "$deb" "$work/"

# Inside: the package alone, started offscreen; then Xvfb, and started on it.
inner='
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -q > /work/apt.log 2>&1 || { cat /work/apt.log; exit 1; }
apt-get install -y -q --no-install-recommends /work/*.deb >> /work/apt.log 2>&1 || { cat /work/apt.log; exit 1; }
start() {
  local status=0
  KAVREL_BLE=simulated timeout 5 "$@" > /work/out.log 2>&1 || status=$?
  # Still running when stopped: it opened its window and ran.
  [ "$status" -eq 124 ] || { echo "ended with status $status:"; cat /work/out.log; exit 1; }
  grep -q "^BLE service: simulated Kavrel fleet" /work/out.log || { echo "no service line:"; cat /work/out.log; exit 1; }
}
QT_QPA_PLATFORM=offscreen start kavrel-connect
echo "offscreen: ran"
apt-get install -y -q --no-install-recommends xvfb xauth >> /work/apt.log 2>&1 || { cat /work/apt.log; exit 1; }
start xvfb-run -a kavrel-connect
echo "under Xvfb: ran"
'
cp /etc/resolv.conf "$work/resolv.conf"
# Inside a chroot (the Debian 13 root's test command), / is no mount point
# and its mounts are already a namespace's own.
propagation=private
mountpoint -q / || propagation=unchanged
unshare --mount --propagation "$propagation" bash -euo pipefail -c '
  pristine="$1" work="$2" inner="$3"
  merged="$work/merged"
  mkdir -p "$work/upper" "$work/overlay-work" "$merged"
  mount -t overlay overlay -o "lowerdir=$pristine,upperdir=$work/upper,workdir=$work/overlay-work" "$merged"
  cp "$work/resolv.conf" "$merged/etc/resolv.conf"
  mount -t proc proc "$merged/proc"
  mount --rbind /dev "$merged/dev"
  mount -t tmpfs tmpfs "$merged/tmp"
  mkdir -p "$merged/work" && mount --bind "$work" "$merged/work"
  exec chroot "$merged" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 bash -c "$inner"
' clean-install "$pristine" "$work" "$inner" || fail "see above"
echo "PASSED: $(basename "$deb") on a clean Debian $release root, without recommends"
