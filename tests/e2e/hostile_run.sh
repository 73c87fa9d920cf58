#!/usr/bin/env bash
# Devices whose names try to break the console and the screen (line breaks
# and separators, escape sequences, markup, 64 kB and 4,000 characters, bytes
# that are not UTF-8, direction overrides): every event stays one log line,
# no line is forged or reordered, and the application keeps running. Saves
# screenshots of the rows at 1280 px, at 960 px and at the minimum size.
#
# usage: hostile_run.sh path/to/kavrel-connect work-dir
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work="$2"
start_display "$work"
start_app "$1" "$work/app.log" KAVREL_BLE=simulated KAVREL_FLEET=hostile

window=$(xdotool search --name "Kavrel Connect" | head -n 1)
xdotool windowsize "$window" 1280 800  # room for all nine rows
sleep 1
click "${checkbox[@]}"
wait_for 5 "scanning to start" log_has "Simulated Kavrel fleet: scanning started"
sleep 2
for row in 0 1 2 3 4 5 6 7 8; do add_row "$row"; done
wait_for 5 "nine rows" circle_is 8 orange
click "${connect_all[@]}"
wait_for 90 "connect-all end" log_has_line "##### connect all end #####"
import -window root "$work/hostile.png"

[ "$(log_count '* request connect : ')" -eq 9 ] || fail "one request line per device"
[ "$(grep -cx '##### connect all end #####' "$log")" -eq 1 ] || fail "a name forged the end line"
if grep -q $'\x1b' "$log"; then fail "an escape character reached the console"; fi
for raw in $'\xc2\x85' $'\xe2\x80\xa8' $'\xe2\x80\xa9' $'\xe2\x80\xae' $'\xe2\x81\xa7'; do
  if LC_ALL=C grep -qF "$raw" "$log"; then fail "a separator or direction control reached the console unescaped"; fi
done
grep -qF '* request connect : Kavrel\n##### connect all end #####' "$log" || fail "the line break was not escaped"
grep -qF '* request connect : Kavrel\u2028LS\u2029PS\x85NEL' "$log" || fail "the separators were not escaped"
grep -qF '* request connect : Kavrel \u202eA1 reversed' "$log" || fail "the override was not escaped"
unexpected=$(unexpected_lines "$log" '(Kavrel|\\u2067Kavrel).*' service-simulated fleet-scanning request-connect \
  connect-all qt-standard-paths log-kept)
[ -z "$unexpected" ] || fail "unexpected console lines: ${unexpected:0:300}"
for row in 0 1 2 3 4 5 6 7 8; do circle_is "$row" green || fail "row $row is not connected"; done

# The rows at half a common screen and at the smallest window allowed; the
# window tests check them row by row, these are for a person to look at.
xdotool windowsize "$window" 960 720
sleep 1
import -window root -crop 960x720+0+0 "$work/hostile-960.png"
read -r min_width min_height < <(xprop -id "$window" WM_NORMAL_HINTS |
  sed -n 's/.*program specified minimum size: \([0-9]*\) by \([0-9]*\).*/\1 \2/p')
[ -n "$min_width" ] || fail "the window has no minimum size"
xdotool windowsize "$window" "$min_width" "$min_height"
sleep 1
import -window root -crop "${min_width}x${min_height}+0+0" "$work/hostile-minimum.png"
echo "minimum window size: ${min_width}x${min_height}"

stop_app
echo "hostile run passed (screenshots: $work/hostile*.png)"
