#!/usr/bin/env bash
# The Windows stage, inside the Debian 13 root (scripts/test-windows starts
# it): Qt for Windows from Debian's sources (cached), the application and its
# Windows tests cross-built with warnings as errors, the tests run under
# Wine, the folder and its zip, and the program from the unpacked zip driven
# on a virtual display.
#
# usage: stage.sh CACHE OUT
#   CACHE  kept between runs (the made Qt)
#   OUT    build/windows of the repository: the build, the Wine prefix, the
#          folder, the zip and the window runs' logs and screenshots
set -euo pipefail
# shellcheck source=../lib.sh
source scripts/lib.sh
cache="$1" out="$2"
started=$SECONDS
step() { echo "== $* ($((SECONDS - started)) s) =="; }

step "packages"
ensure_packages "${WINDOWS_PACKAGES[@]}" > "$out/packages.log" 2>&1 || { cat "$out/packages.log"; exit 1; }

step "Qt for Windows"
qt="$(scripts/windows/make-qt.sh "$cache" "$out/qt-work" | tail -n 1)"

step "cross-build (warnings are errors)"
build="$out/build"
# A build tree made with another Qt is made anew (its toolchain is Qt's).
[ "$(cat "$build/.kavrel-qt" 2>/dev/null)" = "$qt" ] || { rm -rf "$build" && mkdir -p "$build" && echo "$qt" > "$build/.kavrel-qt"; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$qt/lib/cmake/Qt6/qt.toolchain.cmake" \
  -DQT_CHAINLOAD_TOOLCHAIN_FILE="$PWD/scripts/windows/mingw-w64-x86_64.cmake" \
  -DGTest_DIR="$qt/lib/cmake/GTest" -DCMAKE_CROSSCOMPILING_EMULATOR=/usr/bin/wine \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DKAVREL_BUILD_BENCHMARKS=OFF \
  > "$out/configure.log" 2>&1 || { cat "$out/configure.log"; exit 1; }
cmake --build "$build"

# A 64-bit Wine prefix of its own, reporting Windows 10; no Mono or Gecko
# installer is offered. wineserver stays up between the tests' processes.
step "Wine"
export WINEPREFIX="$out/wine" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/.kavrel-ready" ]; then
  rm -rf "$WINEPREFIX"
  wineboot --init > "$out/wineboot.log" 2>&1 || { cat "$out/wineboot.log"; exit 1; }
  wine reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d win10 /f > /dev/null
  # Qt's offscreen platform, which the tests use, reads fonts from a folder
  # (FreeType), not from Windows; named in the prefix's own environment, as
  # Wine passes no QT_ variable on from Linux's.
  mkdir -p "$WINEPREFIX/drive_c/fonts"
  cp /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf /usr/share/fonts/truetype/nanum/NanumGothic.ttf \
    "$WINEPREFIX/drive_c/fonts/"
  wine reg add 'HKCU\Environment' /v QT_QPA_FONTDIR /t REG_SZ /d 'C:\fonts' /f > /dev/null
  wineserver --wait
  touch "$WINEPREFIX/.kavrel-ready"
fi
wineserver --persistent=60
trap 'wineserver --kill 2>/dev/null || true' EXIT
wine cmd /c ver | tr -d '\r' | grep -v '^$'

step "the tests, as Windows programs under Wine"
# Qt's DLLs and the compiler's runtime, found as Windows finds them.
gcc_dir="$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")"
pthread_dir="$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libwinpthread-1.dll)")"
export WINEPATH="Z:${qt//\//\\}\\bin;Z:${gcc_dir//\//\\};Z:${pthread_dir//\//\\}"
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 120 > "$out/ctest.log" 2>&1 ||
  { grep -v '^ *[0-9]*/[0-9]* Test *#[0-9]*: .* Passed' "$out/ctest.log" | tail -n 200; exit 1; }
grep -E '^[0-9]+% tests passed' "$out/ctest.log" | sed 's/$/ (Windows programs under Wine)/'
unset WINEPATH

step "the folder and the zip"
folder="$out/kavrel-connect"
zip="$out/kavrel-connect-windows-x64-mingw.zip"
rm -rf "$folder" "$zip"
cmake --install "$build" --prefix "$folder" > "$out/install.log" 2>&1 || { cat "$out/install.log"; exit 1; }
(cd "$out" && zip -q -r -9 "$zip" kavrel-connect)
unzip -l "$zip" | awk 'NR > 3 && $4 != "" { print "  " $4 }' | grep -v '/$' | head -n 40
ls -l "$zip" | awk '{ printf "%s: %.1f MB\n", $NF, $5 / 1048576 }'

step "the program from the unpacked zip, on a virtual display"
rm -rf "$out/unpacked" && mkdir -p "$out/unpacked" && unzip -q "$zip" -d "$out/unpacked"
# The Linux program of the Debian 13 stage, if it was built, takes the same keys.
linux_app=""
for made in build/release build/app; do
  if [ -x "$made/src/kavrel-connect" ]; then linux_app="$PWD/$made/src/kavrel-connect" && break; fi
done
tests/e2e/windows_run.sh "$out/unpacked/kavrel-connect/kavrel-connect.exe" "$out/window-run" $linux_app
step "done"
