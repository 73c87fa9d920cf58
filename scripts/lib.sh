# Shared by the scripts: Debian packages and the build directories.
# shellcheck shell=bash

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
# build and check the Debian package; the last line is the virtual machine
# with the real Bluetooth stack: qemu, bluetoothd with btvirt, and what
# makes its initramfs and loads its kernel's modules.
TEST_PACKAGES=(
  "${APP_PACKAGES[@]}"
  clang libclang-rt-dev clang-format-19 clang-tidy-19
  libgtest-dev libbenchmark-dev
  xdotool x11-utils python3-dbusmock python3-gi
  at-spi2-core python3-pyatspi
  dpkg-dev file desktop-file-utils appstream
  qemu-system-x86 bluez bluez-test-tools busybox-static kmod xz-utils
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
