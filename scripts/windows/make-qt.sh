#!/usr/bin/env bash
# Makes Qt for 64-bit Windows (x86_64-w64-mingw32) from Debian's own source
# packages, of exactly the version of the host's Qt, whose tools (moc, rcc,
# uic) the cross-build uses. Run inside the Debian 13 root by
# scripts/windows/stage.sh.
#
# usage: make-qt.sh CACHE WORK
#   CACHE  where the made Qt is kept between runs: CACHE/qt-KEY, KEY being
#          Qt's Debian version and this recipe's own hash; an older one is
#          removed when a new one is made
#   WORK   sources and build trees (removed once Qt is installed)
# Prints the prefix of the made Qt as its last line.
set -euo pipefail
cache="$1" work="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
toolchain="$here/mingw-w64-x86_64.cmake"

version="$(dpkg-query -W -f '${source:Version}' qt6-base-dev)"
recipe="$(cat "${BASH_SOURCE[0]}" "$toolchain" | sha256sum | cut -c 1-12)"
prefix="$cache/qt-$version-$recipe"
if [ -f "$prefix/.complete" ]; then
  echo "Qt $version for Windows: cached in $prefix" >&2
  echo "$prefix"
  exit 0
fi

started=$SECONDS
echo "Qt $version for Windows: not cached, making it in $prefix (once)" >&2
rm -rf "$work" "$prefix"
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/src"
# Debian's source packages through a list of our own: nothing under /etc changes.
echo "deb-src ${KAVREL_DEBIAN_MIRROR:-http://deb.debian.org/debian} trixie main" > "$work/apt/sources.list"
apt=(apt-get -q -o "Dir::Etc::SourceList=$work/apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent
  -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache" -o APT::Sandbox::User=root)
"${apt[@]}" update > "$work/apt.log" 2>&1 || { cat "$work/apt.log"; exit 1; }
connectivity="$(dpkg-query -W -f '${source:Version}' qt6-connectivity-dev)"
(cd "$work/src" && "${apt[@]}" source "qt6-base=$version" "qt6-connectivity=$connectivity") >> "$work/apt.log" 2>&1 || {
  tail -n 20 "$work/apt.log"
  echo "Debian's sources of Qt $version are not on the mirror; the root's Qt is older than the mirror's:"
  echo "remove build/debian13 so that the root is made anew"
  exit 1
}

# Core, Gui, Widgets, Network (Qt Bluetooth needs it), Test, the Windows
# platform plugin (the program's) and the offscreen one (its tests'); no
# plugin besides (image formats, touch, network information, TLS, styles):
# the program loads none. (Direct2D stays: without it Qt 6.8's DirectWrite
# font database does not build.) Debian's +dfsg tarball lacks
# src/3rdparty/wintab, hence no tablet events. The bundled zlib, PCRE2,
# libpng, FreeType and HarfBuzz are used: pkg-config is off, so nothing of
# the host's is found. A unity build: a two-core machine makes it in about
# half the time.
common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix"
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF -DQT_UNITY_BUILD=ON)
echo "  qtbase" >&2
cmake -S "$work/src/qt6-base-"* -B "$work/qtbase" "${common[@]}" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DFEATURE_pkg_config=OFF -DFEATURE_sql=OFF -DINPUT_opengl=no -DFEATURE_opengl=OFF -DFEATURE_vulkan=OFF \
  -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF -DFEATURE_openssl=OFF -DFEATURE_tabletevent=OFF \
  -DFEATURE_icu=OFF -DFEATURE_concurrent=OFF \
  -DFEATURE_imageformatplugin=OFF -DFEATURE_ico=OFF -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF \
  -DFEATURE_tuiotouch=OFF -DFEATURE_networklistmanager=OFF -DFEATURE_schannel=OFF -DFEATURE_style_windows11=OFF \
  -DFEATURE_style_windowsvista=OFF \
  > "$work/qtbase.configure.log" 2>&1 || { tail -n 40 "$work/qtbase.configure.log"; exit 1; }
cmake --build "$work/qtbase" > "$work/qtbase.build.log" 2>&1 || { grep -B 5 -A 20 -m 3 'FAILED' "$work/qtbase.build.log"; exit 1; }
cmake --install "$work/qtbase" > /dev/null

echo "  qtconnectivity" >&2
# (qt-configure-module leaves its config.opt in the folder it runs in.)
(cd "$work" && "$prefix/bin/qt-configure-module" "$(echo "$work/src/qt6-connectivity-"*)" -- -B "$work/qtconnectivity" \
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF \
  > "$work/qtconnectivity.configure.log" 2>&1) || { tail -n 40 "$work/qtconnectivity.configure.log"; exit 1; }
cmake --build "$work/qtconnectivity" > "$work/qtconnectivity.build.log" 2>&1 ||
  { grep -B 5 -A 20 -m 3 'FAILED' "$work/qtconnectivity.build.log"; exit 1; }
cmake --install "$work/qtconnectivity" > /dev/null

# GoogleTest for the target, from Debian's own sources of it.
echo "  GoogleTest" >&2
cmake -S /usr/src/googletest -B "$work/googletest" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=ON \
  > "$work/googletest.log" 2>&1 && cmake --build "$work/googletest" >> "$work/googletest.log" 2>&1 &&
  cmake --install "$work/googletest" >> "$work/googletest.log" 2>&1 || { tail -n 40 "$work/googletest.log"; exit 1; }

# Only the newest recipe is kept.
find "$cache" -mindepth 1 -maxdepth 1 -name 'qt-*' ! -path "$prefix" -exec rm -rf {} +
touch "$prefix/.complete"
rm -rf "$work"
echo "Qt $version for Windows made in $((SECONDS - started)) s" >&2
echo "$prefix"
