#!/usr/bin/env bash
# Inside the test VM: the real executable against the real bluetoothd, as an
# operator uses it. A Kavrel peripheral advertises on a second controller,
# registered once and never renewed, as a real display advertises: btvirt's
# controller, like most, reports it once per scan enable. The operator ticks
# the state check and adds the device, which stays present for a minute;
# it stops advertising and turns switched off, then starts again and turns
# present; the operator connects it (the row turns green although bluetoothd
# never signals Connected), presses "Kavrel 출력" and the device receives the
# exact frame; closing the application takes the link down.
#
# usage: operator_run.sh path/to/kavrel-connect work-dir
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=../e2e/lib.sh
source "$here/../e2e/lib.sh"
binary="$1"
work="$2"
start_display "$work"

start_bluez "$here/../support/bluez/real_bluez.py" 1 1
trap 'import -window root "$work/screen.png" 2>/dev/null; cleanup' EXIT
writes_has_up() { ask "writes $device"; [[ "$answer" == *aa5500080102000000ffffa6* ]]; }

ask "peripheral Kavrel T1"
device="$answer"
[ ${#device} -eq 17 ] || fail "no peripheral: $device"

start_app "$binary" "$work/app.log" -u KAVREL_BLE
# The operator's first sight of it is its own lines, not Qt's.
[[ "$(head -n 1 "$log")" =~ $(known_lines '' log-kept) ]] || fail "the first line is not the program's: $(head -n 1 "$log")"
[ "$(sed -n 2p "$log")" = "BLE service: Bluetooth radio" ] || fail "the service line: $(sed -n 2p "$log")"
click "${checkbox[@]}"
wait_for 30 "scanning to start" log_has "Bluetooth: scanning started on hci"
# Heard as discovery starts, or where the controller's first report came
# before the kernel counted its discovery as started (seen with Linux 6.12),
# at the next scan enable, 10.24 s later.
wait_for 30 "the device in the scan list" where add 0
add_row 0
wait_for 20 "the device in the connection list" circle_is 0 orange
# Under the duplicate filter the kernel's scan cycle (10.24 s) alone would
# leave it unheard for longer than the state check's 5 s.
until=$((SECONDS + 60))
samples=0
while [ $SECONDS -lt $until ]; do
  circle_is 0 orange || fail "the steady device read as not present after $samples samples"
  samples=$((samples + 1))
  sleep 1
done
echo "present in all $samples samples over 60 s"
ask "absent $device"
went=$SECONDS
wait_for 20 "the silent device switched off" circle_is 0 red
echo "switched off $((SECONDS - went)) s after it stopped advertising"
ask "present $device"
wait_for 20 "the device present again" circle_is 0 orange
started=$SECONDS
# Times of day, to be read beside bluetoothd's log.
echo "$(date +%T.%3N) connect pressed"
link_row 0
echo "$(date +%T.%3N) connect clicked"
wait_for 90 "the device connected" circle_is 0 green
echo "$(date +%T.%3N) connected"
echo "connected in $((SECONDS - started)) s"
log_has_line "* request connect : Kavrel T1" || fail "the request line"
click "${print_button[@]}"
wait_for 20 "the up frame at the device" writes_has_up
echo "the device received: $answer"
stop_app
ask "connected $device"
[ "$answer" = "[]" ] || fail "the link stayed up after the application closed: $answer"
off_lines=$(grep -c '^\* startPowerOffTimer : Kavrel T1, time([0-9]* > 5000)$' "$log" || true)
[ "$off_lines" = 1 ] || fail "switched off $off_lines times, once expected"
unexpected=$(unexpected_lines "$log" 'Kavrel T1' service-radio scanning request-connect power-off log-kept)
[ -z "$unexpected" ] || fail "unexpected console lines: ${unexpected:0:500}"
echo "PASSED"
