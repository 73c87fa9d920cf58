#!/usr/bin/env bash
# Inside the test VM, whose root is thrown away: the package installed with
# dpkg, then the installed program started from its menu entry's command to
# its window, with the simulated fleet listed.
#
# usage: installed_run.sh PACKAGE.deb work-dir
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=../e2e/lib.sh
source "$here/../e2e/lib.sh"
deb="$1"
work="$2"
start_display "$work"
trap 'import -window root "$work/screen.png" 2>/dev/null; cleanup' EXIT

dpkg -i "$deb" > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
desktop=/usr/share/applications/com.kavrel.KavrelConnect.desktop
# The entry's own command; its action's (a terminal with its lines) follows in a group of its own.
command=$(sed -n '/^\[Desktop Entry\]/,/^\[/ s/^Exec=//p' "$desktop")
[ "$(command -v "$command")" = /usr/bin/kavrel-connect ] || fail "the menu entry's command is not the installed program"

start_app "/usr/bin/$command" "$work/app.log" KAVREL_BLE=simulated
# The operator's first sight of it is its own lines, not Qt's.
[[ "$(head -n 1 "$log")" =~ $(known_lines '' log-kept) ]] || fail "the first line is not the program's: $(head -n 1 "$log")"
[[ "$(sed -n 2p "$log")" == "BLE service: simulated Kavrel fleet"* ]] || fail "the service line: $(sed -n 2p "$log")"
click "${checkbox[@]}"
wait_for 20 "scanning to start" log_has "Simulated Kavrel fleet: scanning started"
sleep 2  # every simulated device advertises within a second
add_row 0
wait_for 20 "a listed device in the connection list" circle_is 0 orange
import -window root "$work/window.png"
stop_app
dpkg -r kavrel-connect > /dev/null 2>&1 || fail "dpkg -r"
[ ! -e /usr/bin/kavrel-connect ] || fail "removed, yet still there"
echo "PASSED"
