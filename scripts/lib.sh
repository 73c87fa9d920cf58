# Shared by the scripts: Debian packages and the build directories.
# shellcheck shell=bash disable=SC2034  # its lists are the sourcing scripts'

REPO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# What building and running the application needs.
APP_PACKAGES=(
  g++ cmake ninja-build
  qt6-base-dev qt6-connectivity-dev libdbus-1-dev pkg-config
  fonts-nanum xvfb imagemagick dbus
)
# What the whole test suite needs besides. clang-tidy-19 is the static
# analysis (.clang-tidy), one version on both releases as for the format;
# at-spi2-core and python3-pyatspi
# read the window as a screen reader does; dpkg-dev, file and the two validators
# build and check the Debian package; shellcheck and pyflakes3 lint the
# rig's shell and Python (scripts/lint); the last line is the virtual machine
# with the real Bluetooth stack: qemu, bluetoothd with btvirt, and what
# makes its initramfs and loads its kernel's modules.
TEST_PACKAGES=(
  "${APP_PACKAGES[@]}"
  clang libclang-rt-dev clang-format-19 clang-tidy-19
  libgtest-dev libbenchmark-dev
  xdotool x11-utils python3-dbusmock python3-gi
  at-spi2-core python3-pyatspi
  dpkg-dev file desktop-file-utils appstream
  shellcheck pyflakes3
  qemu-system-x86 bluez bluez-test-tools busybox-static kmod xz-utils
)

# The Windows stage (scripts/test-windows), in the Debian 13 root: MinGW-w64
# with the posix thread model, Wine, Debian's sources of Qt and GoogleTest,
# the host's Qt tools of the same version, and the window run's display.
WINDOWS_PACKAGES=(
  cmake ninja-build g++-mingw-w64-x86-64-posix dpkg-dev googletest
  qt6-base-dev qt6-base-dev-tools qt6-connectivity-dev
  wine wine64 xvfb xdotool x11-utils imagemagick fonts-nanum fonts-dejavu-core zip unzip dbus
)

# ensure_packages PACKAGE...: installs those that are missing.
ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  local install=(apt-get install -y --no-install-recommends "${missing[@]}")
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      sudo=(sudo)
    else
      echo "Missing Debian packages: ${missing[*]}"
      echo "Install them as root, then run this again:"
      echo "  apt-get update && ${install[*]}"
      exit 1
    fi
  fi
  echo "Installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" "${install[@]}"
}

# configure PRESET [cmake options...]: configures build/PRESET from its preset
# in CMakePresets.json, every time, so that a changed option, compiler or
# CI switch reaches a build directory made earlier (a second run takes a
# second).
configure() {
  local preset="$1"
  shift
  mkdir -p "$REPO_ROOT/build"
  (cd "$REPO_ROOT" && cmake --preset "$preset" "$@") > "$REPO_ROOT/build/$preset.configure.log" 2>&1 ||
    { cat "$REPO_ROOT/build/$preset.configure.log"; return 1; }
}

# configure_and_build PRESET [cmake options...]
configure_and_build() {
  configure "$@"
  (cd "$REPO_ROOT" && cmake --build --preset "$1")
}

# at_priority NICE COMMAND...: COMMAND in a session of its own at that
# priority. Linux's autogroups schedule each session as one group, so a
# plain nice orders processes within their session only: it is the
# session's own nice (/proc/self/autogroup) that ranks a build below the VM
# in another session. Where autogroups are off, the process's nice does.
at_priority() {
  setsid bash -c 'n="$1"; shift; { echo "$n" > /proc/self/autogroup; } 2>/dev/null; exec nice -n "$n" "$@"' at_priority "$@"
}

# The Debian 13 (trixie) root that scripts/test-debian13 and
# scripts/test-windows run in: made once with debootstrap and kept.
DEBIAN13_TOP="$REPO_ROOT/build/debian13"

# make_debian13_root: makes the root unless it is there. Needs root.
make_debian13_root() {
  local root="$DEBIAN13_TOP/root" started=$SECONDS
  local mirror="${KAVREL_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
  ensure_packages debootstrap util-linux
  if [ ! -f "$root/.kavrel-ready" ]; then
    echo "== Debian 13 root (debootstrap, once) =="
    rm -rf "$root" && mkdir -p "$DEBIAN13_TOP"
    debootstrap --variant=minbase trixie "$root" "$mirror" > "$DEBIAN13_TOP/debootstrap.log" 2>&1 ||
      { tail -n 30 "$DEBIAN13_TOP/debootstrap.log"; echo "debootstrap failed; its log: $DEBIAN13_TOP/debootstrap.log"; return 1; }
    # No service of the root starts while packages are installed.
    printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d" && chmod +x "$root/usr/sbin/policy-rc.d"
    touch "$root/.kavrel-ready"
    echo "made in $((SECONDS - started)) s"
  fi
  mkdir -p "$root/kavrel" "$DEBIAN13_TOP/build"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
}

# in_debian13_root COMMAND [HOST_DIR:ROOT_DIR]...: the bash command line
# COMMAND in the repository there (/kavrel, with build/debian13/build as its
# build folder, so the two releases' builds stay apart), with each HOST_DIR
# bind-mounted at ROOT_DIR as well. Everything is mounted in a mount
# namespace of its own, which unmounts it all when the run ends, however it
# ends.
in_debian13_root() {
  local command="$1" mount
  shift
  for mount in "$@"; do mkdir -p "$DEBIAN13_TOP/root${mount#*:}"; done
  unshare --mount --propagation private bash -euo pipefail -c '
    root="$1" repo="$2" build="$3" command="$4"
    shift 4
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs tmpfs "$root/tmp"
    mount -t tmpfs tmpfs "$root/run"
    mount --bind "$repo" "$root/kavrel"
    mount --bind "$build" "$root/kavrel/build"
    for extra in "$@"; do mount --bind "${extra%%:*}" "$root${extra#*:}"; done
    exec chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" ${CI:+CI="$CI"} \
      bash -c "cd /kavrel && $command"
  ' in-debian13-root "$DEBIAN13_TOP/root" "$REPO_ROOT" "$DEBIAN13_TOP/build" "$command" "$@"
}
