#!/usr/bin/env bash
# Stops the application while a connect waits, a connect-all sequence and a
# disconnect-all pass are under way and the power-off timer runs: it must exit
# with status 0, and in the sanitizer build with no report and no leak.
#
# usage: shutdown_run.sh path/to/kavrel-connect work-dir
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work="$2"
start_display "$work"
start_app "$1" "$work/app.log" KAVREL_BLE=simulated KAVREL_FLEET_DEVICES=4

click "${checkbox[@]}"
wait_for 5 "scanning to start" log_has "Simulated Kavrel fleet: scanning started"
sleep 2
for row in 0 1 2; do add_row "$row"; done
wait_for 5 "three rows" circle_is 2 orange

# Two connected devices for the disconnect-all pass to wait on.
click "${connect_all[@]}"
wait_for 20 "connect-all end" log_has_line "##### connect all end #####"
wait_for 5 "row 0 green" circle_is 0 green

delete_row 2              # an idle device again, for a fresh sequence
add_row 2
link_row 2                # a connect in its 3 s wait
click "${connect_all[@]}" # a sequence waiting on it
click "${disconnect_all[@]}" # a pass in its first 1 s wait
sleep 0.3
echo "stop with everything pending"
stop_app
log_count_at_least "##### connect all start #####" 2 || fail "the second sequence did not start"
echo "shutdown run passed"
