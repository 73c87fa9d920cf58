#!/usr/bin/env bash
# The application starts on the radio and shows its window at once whatever
# state bluetoothd is in: stopped (on the bus, never answering) or absent.
# It says in one line what is missing, never pretends with invented devices,
# and a request then fails with one line. Prints the time to the window.
#
# usage: radio_start_run.sh path/to/kavrel-connect work-dir path/to/bluez_harness.py
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
binary="$1"
work="$2"
start_display "$work"

coproc HARNESS { /usr/bin/python3 "$3"; }
harness_pid=$HARNESS_PID
trap 'cleanup; kill -CONT "$harness_pid" 2>/dev/null; kill "$harness_pid" 2>/dev/null || true' EXIT
read -r ready address <&"${HARNESS[0]}"
[ "$ready" = ready ] || fail "the simulated bluetoothd did not start"
harness() {
  echo "$1" >&"${HARNESS[1]}"
  local answer
  read -r answer <&"${HARNESS[0]}"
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

run_case absent kill "Bluetooth: the Bluetooth service (bluetoothd) is not running"
sleep 1
echo "tick the automatic state check: the request fails with one line"
click "${checkbox[@]}"
wait_for 5 "the failed scan request" log_has "Bluetooth: scanning not started: the Bluetooth service (bluetoothd) is not running"
[ "$(log_count "Bluetooth: ")" -eq 2 ] || fail "one line for what is missing, one for the failed request"
stop_app
echo "PASSED"
