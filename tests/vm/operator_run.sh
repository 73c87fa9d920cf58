#!/usr/bin/env bash
# Inside the test VM: the real executable against the real bluetoothd, as an
# operator uses it. A Kavrel peripheral advertises on a second controller;
# the operator ticks the state check, adds the device, connects it (the row
# turns green although bluetoothd never signals Connected), presses
# "Kavrel 출력" and the device receives the exact frame; closing the
# application takes the link down.
#
# usage: operator_run.sh path/to/kavrel-connect work-dir
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../e2e/lib.sh"
binary="$1"
work="$2"
start_display "$work"

start_bluez "$here/real_bluez.py" 1 1
trap 'import -window root "$work/screen.png" 2>/dev/null; cleanup' EXIT
writes_has_up() { ask "writes $device"; [[ "$answer" == *aa5500080102000000ffffa6* ]]; }

ask "peripheral Kavrel T1"
device="$answer"
[ ${#device} -eq 17 ] || fail "no peripheral: $device"
ask "heartbeat $device on"  # heard all along, so that the state check keeps it present

start_app "$binary" "$work/app.log" -u KAVREL_BLE
click "${checkbox[@]}"
wait_for 30 "scanning to start" log_has "Bluetooth: scanning started on hci"
sleep 3  # heard once, as discovery starts
add_row 0
wait_for 20 "the device in the connection list" circle_is 0 orange
started=$SECONDS
link_row 0
wait_for 90 "the device connected" circle_is 0 green
echo "connected in $((SECONDS - started)) s"
log_has_line "* request connect : Kavrel T1" || fail "the request line"
click "${print_button[@]}"
wait_for 20 "the up frame at the device" writes_has_up
echo "the device received: $answer"
stop_app
ask "connected $device"
[ "$answer" = "[]" ] || fail "the link stayed up after the application closed: $answer"
unexpected=$(grep -v -E '^(BLE service: Bluetooth radio|Bluetooth: scanning (started on hci[0-9]+|stopped)|\* request connect : Kavrel T1)$' "$log" || true)
[ -z "$unexpected" ] || fail "unexpected console lines: ${unexpected:0:500}"
echo "PASSED"
