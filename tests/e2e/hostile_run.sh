#!/usr/bin/env bash
# Devices whose names try to break the console and the screen (line breaks,
# escape sequences, markup, 64 kB, bytes that are not UTF-8): every event
# stays one log line, no line is forged, and the application keeps running.
#
# usage: hostile_run.sh path/to/kavrel-connect work-dir
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work="$2"
start_display "$work"
start_app "$1" "$work/app.log" KAVREL_BLE=simulated KAVREL_FLEET=hostile

click "${checkbox[@]}"
wait_for 5 "scanning to start" log_has "Simulated Kavrel fleet: scanning started"
sleep 2
for row in 0 1 2 3 4; do add_row "$row"; done
wait_for 5 "five rows" circle_is 4 orange
click "${connect_all[@]}"
wait_for 45 "connect-all end" log_has_line "##### connect all end #####"
import -window root "$work/hostile.png"

[ "$(log_count '* request connect : Kavrel')" -eq 5 ] || fail "one request line per device"
[ "$(grep -cx '##### connect all end #####' "$log")" -eq 1 ] || fail "a name forged the end line"
if grep -q $'\x1b' "$log"; then fail "an escape character reached the console"; fi
grep -qF '* request connect : Kavrel\n##### connect all end #####' "$log" || fail "the line break was not escaped"
unexpected=$(grep -v -E '^(BLE service: |Simulated Kavrel fleet: scanning |\* request connect : Kavrel|##### connect all (start|end) #####|QStandardPaths: |Cannot find a compatible running Bluez)' "$log" || true)
[ -z "$unexpected" ] || fail "unexpected console lines: ${unexpected:0:300}"
for row in 0 1 2 3 4; do circle_is "$row" green || fail "row $row is not connected"; done

stop_app
echo "hostile run passed (screenshot: $work/hostile.png)"
