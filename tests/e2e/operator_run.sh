#!/usr/bin/env bash
# Drives the real application in a real window, as an operator would, on a
# virtual display with the simulated fleet. Every wait polls for its
# condition and is bounded.
#
# usage: operator_run.sh path/to/kavrel-connect work-dir
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work="$2"
start_display "$work"
# A small generated fleet: no flaky or wandering device, so the run is repeatable.
start_app "$1" "$work/app.log" KAVREL_BLE=simulated KAVREL_FLEET_DEVICES=4
log_has "BLE service: simulated Kavrel fleet of 4 devices" || fail "the service line"
xdotool search --name '^Kavrel Connect \(simulated fleet\)$' > /dev/null || fail "the window title says the fleet is simulated"

echo "tick the automatic state check"
click "${checkbox[@]}"
wait_for 5 "scanning to start" log_has "Simulated Kavrel fleet: scanning started"
sleep 2  # every device of the fleet advertises within a second

echo "add two devices"
add_row 0
add_row 1
wait_for 5 "row 0 orange" circle_is 0 orange
wait_for 5 "row 1 orange" circle_is 1 orange

echo "connect the first"
link_row 0
wait_for 8 "the first connect request" log_count_at_least "* request connect : Kavrel" 1
wait_for 5 "row 0 green" circle_is 0 green

echo "connect all"
click "${connect_all[@]}"
wait_for 5 "connect-all start" log_has_line "##### connect all start #####"
wait_for 12 "connect-all end" log_has_line "##### connect all end #####"
log_count_at_least "* request connect : Kavrel" 2 || fail "connect-all asked for the second device"
wait_for 5 "row 1 green" circle_is 1 green

echo "print twice"
click "${print_button[@]}"
click "${print_button[@]}"

echo "disconnect all"
click "${disconnect_all[@]}"
wait_for 6 "two disconnections" log_count_at_least "##### disconnected event : Kavrel" 2
wait_for 5 "row 0 orange again" circle_is 0 orange
wait_for 5 "row 1 orange again" circle_is 1 orange

echo "delete the first row"
delete_row 0
wait_for 5 "one row left" circle_is 1 none
circle_is 0 orange || fail "the remaining row"

# Nothing may have failed along the way: every line is one we expect.
unexpected=$(unexpected_lines "$log" '.*' service-simulated fleet-scanning request-connect connect-all \
  disconnected-event qt-standard-paths qt-no-bluez log-kept)
[ -z "$unexpected" ] || fail "unexpected console lines: $unexpected"

echo "stop the application"
stop_app
echo "operator run passed"
