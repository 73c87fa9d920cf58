#!/usr/bin/env bash
# The application starts on the radio and shows its window at once whatever
# state bluetoothd is in: stopped (on the bus, never answering) or absent,
# or with a system bus that answers nothing.
# It says in one line what is missing, never pretends with invented devices,
# and a request then fails with one line. Prints the time to the window.
# Then, with bluetoothd back, an operator lists, adds and connects a device,
# and closing the application takes the link down.
#
# usage: radio_start_run.sh path/to/kavrel-connect work-dir path/to/bluez_harness.py
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
binary="$1"
work="$2"
start_display "$work"

start_bluez "$3"
address="$bus_address"
harness() {
  ask "$1"
  [ "$answer" = ok ] || fail "harness: $1: $answer"
}

# run_case NAME HARNESS_COMMAND EXPECTED_LINE
run_case() {
  local name="$1"
  harness "$2"
  log="$work/$name.log"
  local started=$EPOCHREALTIME
  env -u KAVREL_BLE DBUS_SYSTEM_BUS_ADDRESS="$address" QT_QPA_PLATFORM=xcb "$binary" > "$log" 2>&1 &
  app_pid=$!
  wait_for 20 "the window ($name)" xdotool search --name "Kavrel Connect"
  echo "time to the window with bluetoothd $name: $(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f ms", (b - a) * 1000 }')"
  xdotool search --name '^Kavrel Connect$' > /dev/null || fail "the window title names no simulation"
  wait_for 10 "the line of what is missing ($name)" log_has "$3"
  log_has_line "BLE service: Bluetooth radio" || fail "the radio is the service"
  ! log_has "simulated" || fail "no simulated fleet unless asked for"
}

run_case stopped freeze "Bluetooth: the Bluetooth service (bluetoothd) does not answer"
stop_app
harness thaw

# The system bus's daemon itself stopped: it takes the connection and
# answers nothing.
run_case bus_stopped bus-freeze "Bluetooth: the system bus (D-Bus) does not answer"
stop_app
harness bus-thaw

run_case absent kill "Bluetooth: the Bluetooth service (bluetoothd) is not running"
sleep 1
echo "tick the automatic state check: the request fails with one line"
click "${checkbox[@]}"
wait_for 5 "the failed scan request" log_has "Bluetooth: scanning not started: the Bluetooth service (bluetoothd) is not running"
[ "$(log_count "Bluetooth: ")" -eq 2 ] || fail "one line for what is missing, one for the failed request"
stop_app

echo "bluetoothd back: list, add and connect a device, then close"
harness restart
device=C4:7F:51:0A:12:01
ask "device $device Kavrel-E2E"
log="$work/running.log"
env -u KAVREL_BLE DBUS_SYSTEM_BUS_ADDRESS="$address" QT_QPA_PLATFORM=xcb "$binary" > "$log" 2>&1 &
app_pid=$!
wait_for 20 "the window" xdotool search --name "Kavrel Connect"
sleep 1
click "${checkbox[@]}"
wait_for 10 "scanning to start" log_has "Bluetooth: scanning started on hci0"
harness "rssi $device -50"
sleep 1
add_row 0
wait_for 5 "the device in the connection list" circle_is 0 orange
link_row 0
wait_for 15 "the device connected" circle_is 0 green
ask "connected $device"
[ "$answer" = '["hci0"]' ] || fail "bluetoothd has no link: $answer"
log_has_line "* request connect : Kavrel-E2E" || fail "the request line"
stop_app
ask "connected $device"
[ "$answer" = "[]" ] || fail "the link stayed up after the application closed: $answer"
unexpected=$(unexpected_lines "$log" 'Kavrel-E2E' service-radio scanning request-connect qt-standard-paths log-kept)
[ -z "$unexpected" ] || fail "unexpected console lines: ${unexpected:0:300}"
echo "PASSED"
