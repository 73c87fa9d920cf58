#!/usr/bin/env bash
# What a screen reader gets of the real window through AT-SPI, with the
# simulated fleet listed and a device added and connected: every row and its
# buttons named in plain text, the check box named by its label, the status
# circle by its word, and no row that is not in use.
#
# usage: screen_reader_run.sh path/to/kavrel-connect work-dir
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work="$2"
start_display "$work"

start_accessibility "$work"
start_app "$1" "$work/app.log" KAVREL_BLE=simulated KAVREL_FLEET_DEVICES=4
tree="$work/tree.txt"
read_tree() { /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/atspi_window.py" kavrel-connect > "$tree"; }
has() { grep -qxF -- "$1" "$tree"; }
count() { grep -cE -- "$1" "$tree" || true; }
must_have() { has "$1" || fail "the screen reader does not get: $1 (tree in $tree)"; }
# Markup, isolates or other invisible characters reach nobody.
plain_text() {
  ! grep -nE '<p |\\u20(6[6-9]|2[a-e])|\\u00' "$tree" || fail "markup or control characters in the tree"
}

echo "the fleet listed"
click "${checkbox[@]}"
wait_for 5 "scanning to start" log_has "Simulated Kavrel fleet: scanning started"
sleep 2  # every device of the fleet advertises within a second
read_tree
must_have $'check box\t자동상태체크\t'
for n in 0 1 2 3; do
  grep -qE "^filler	Kavrel 00$((n + 1))	Rssi : -[0-9]+$" "$tree" || fail "scan row $n with its name and signal"
  must_have "push button	추가	Kavrel 00$((n + 1)), D0:0D:00:00:00:0$n"
done
[ "$(count $'^push button\t(연결|끊기|삭제)\t')" -eq 0 ] || fail "connection rows exposed before any was added"
plain_text

echo "a device added and connected"
add_row 0
link_row 0
wait_for 8 "row 0 green" circle_is 0 green
sleep 1  # the accessibility tree follows the next frame
read_tree
must_have $'filler\tKavrel 001, D0:0D:00:00:00:00 (연결됨)\t'
must_have $'image\t연결됨\t'
must_have $'push button\t끊기\tKavrel 001, D0:0D:00:00:00:00'
must_have $'push button\t삭제\tKavrel 001, D0:0D:00:00:00:00'
[ "$(count $'^push button\t(끊기|연결)\t')" -eq 1 ] || fail "one connection row, and no spare one"
plain_text

echo "the row deleted"
delete_row 0
wait_for 5 "the row gone" circle_is 0 none
sleep 1
read_tree
[ "$(count $'^push button\t(끊기|연결|삭제)\t')" -eq 0 ] || fail "a deleted row is still exposed"
[ "$(count $'^image\t')" -eq 0 ] || fail "a status circle is still exposed"

stop_app
echo "screen reader run passed"
