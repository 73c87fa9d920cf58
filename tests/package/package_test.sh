#!/usr/bin/env bash
# The Debian package made from a build (cpack), checked as a package manager
# and a desktop see it: its fields, its files, its desktop entry and metainfo
# as installed. The package is left in BUILD/package for the run of the
# installed program in the VM.
#
# usage: package_test.sh BUILD-DIR VERSION
set -euo pipefail
build="$1"
version="$2"
out="$build/package"
rm -rf "$out" && mkdir -p "$out"
fail() { echo "FAILED: $*"; exit 1; }

(cd "$build" && cpack -G DEB -B "$out") > "$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; fail "cpack"; }
shopt -s nullglob
debs=("$out"/kavrel-connect_*.deb)
[ ${#debs[@]} -eq 1 ] || fail "one package expected in $out, found ${#debs[@]}"
deb="${debs[0]}"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kavrel-connect ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), expected $version"
# From what the executable links (dpkg-shlibdeps), not a hand-written list.
for lib in libc6 libqt6core6 libqt6widgets6 libdbus-1-3; do
  [[ "$(field Depends)" == *"$lib"* ]] || fail "Depends lacks $lib: $(field Depends)"
done
# The labels are Korean: a font with Hangul comes with the package.
[[ "$(field Depends)" == *"fonts-nanum | fonts-noto-cjk"* ]] || fail "Depends names no Hangul font: $(field Depends)"
[[ "$(field Recommends)" == *bluez* ]] || fail "Recommends: $(field Recommends)"

root="$out/root"
dpkg-deb -x "$deb" "$root"
app_id=com.kavrel.KavrelConnect
for file in usr/bin/kavrel-connect \
  "usr/share/applications/$app_id.desktop" \
  "usr/share/metainfo/$app_id.metainfo.xml" \
  "usr/share/icons/hicolor/scalable/apps/$app_id.svg" \
  "usr/share/icons/hicolor/48x48/apps/$app_id.png" \
  "usr/share/icons/hicolor/256x256/apps/$app_id.png" \
  usr/share/doc/kavrel-connect/copyright usr/share/doc/kavrel-connect/README.md; do
  [ -f "$root/$file" ] || fail "not in the package: /$file"
done
# Nothing of the build tree is left in the installed executable.
if readelf -d "$root/usr/bin/kavrel-connect" | grep -qE 'RPATH|RUNPATH'; then
  fail "the installed executable keeps a run path: $(readelf -d "$root/usr/bin/kavrel-connect" | grep -E 'RPATH|RUNPATH')"
fi
if dpkg-deb -c "$deb" | grep -qE 'tests?/|bench|\.a$'; then fail "the package holds more than the application"; fi

grep -q '^## Install' "$root/usr/share/doc/kavrel-connect/README.md" || fail "the README's operator part"
grep -q 'kavrel-connect/' "$root/usr/share/doc/kavrel-connect/README.md" || fail "the README does not say where the lines are"
if grep -q '^## Layout' "$root/usr/share/doc/kavrel-connect/README.md"; then fail "the README's developer part"; fi
desktop-file-validate "$root/usr/share/applications/$app_id.desktop" || fail "desktop entry"
grep -qx 'Exec=x-terminal-emulator -e kavrel-connect' "$root/usr/share/applications/$app_id.desktop" ||
  fail "no action with the lines in a terminal"
grep -qx 'Exec=kavrel-connect' "$root/usr/share/applications/$app_id.desktop" || fail "Exec is not the installed program"
grep -qx "Icon=$app_id" "$root/usr/share/applications/$app_id.desktop" || fail "Icon is not the installed icon"
# The product has no web page yet: AppStream 1.0 (Debian 13) warns of that,
# 0.16 (Debian 12) neither warns nor knows the tag.
overrides=()
if appstreamcli --version | grep -qE 'version: ([1-9]|0\.1[7-9])'; then overrides=(--override=url-homepage-missing=info); fi
appstreamcli validate --no-net "${overrides[@]}" "$root/usr/share/metainfo/$app_id.metainfo.xml" || fail "metainfo"
echo "PASSED: $(basename "$deb")"
