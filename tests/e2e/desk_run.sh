#!/usr/bin/env bash
# The application as an operator's desktop starts it, on desks that lack
# what the other runs take for granted:
# - started from the menu, its output goes to a pipe (the desktop's journal,
#   a session log), not a terminal: each console line must come through the
#   pipe as it happens, while the program runs, never held back until exit;
# - a desk with no font that has Hangul: one line says so and names the
#   package, and the window still works from the keyboard's and mouse's
#   point of view (a screenshot is kept to look at).
#
# usage: desk_run.sh path/to/kavrel-connect work-dir
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
binary="$1"
work="$2"
start_display "$work"

echo "through a pipe: each line while the program runs"
mkfifo "$work/out.fifo"
log="$work/piped.log"
# Each line stamped with the time it came out of the pipe.
(while IFS= read -r line; do printf '%s\t%s\n' "$EPOCHREALTIME" "$line"; done < "$work/out.fifo" > "$log") &
reader=$!
env KAVREL_BLE=simulated KAVREL_FLEET_DEVICES=2 QT_QPA_PLATFORM=xcb "$binary" > "$work/out.fifo" 2> "$work/stderr.log" &
app_pid=$!
app_name="$(basename "$binary")"
wait_for 20 "the window" xdotool search --name "Kavrel Connect"
wait_for 5 "the service line through the pipe" log_has "BLE service: simulated Kavrel fleet of 2 devices"
sleep 1
click "${checkbox[@]}"
wait_for 5 "the scanning line through the pipe" log_has "Simulated Kavrel fleet: scanning started"
kill -0 "$app_pid" || fail "the program ended"
# Where the log is kept, the service, scanning.
[ "$(wc -l < "$log")" -eq 3 ] || fail "three lines so far, one by one"
first=$(sed -n 2p "$log" | cut -f 1)
second=$(sed -n 3p "$log" | cut -f 1)
awk -v a="$first" -v b="$second" 'BEGIN { exit !(b - a >= 0.5) }' ||
  fail "the lines came together ($first, $second), not as they happened"
stop_app
wait "$reader"

echo "a desk without a Hangul font"
fonts="$work/fonts"
mkdir -p "$fonts/cache"
cat > "$fonts/fonts.conf" <<CONF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>/usr/share/fonts/truetype/dejavu</dir>
  <cachedir>$fonts/cache</cachedir>
</fontconfig>
CONF
start_app "$binary" "$work/no-hangul.log" KAVREL_BLE=simulated KAVREL_FLEET_DEVICES=2 FONTCONFIG_FILE="$fonts/fonts.conf"
wait_for 5 "the font line" log_has_line "Fonts: no installed font has Korean letters, so the window's labels show as empty boxes; install one and start again (Debian: sudo apt install fonts-nanum)"
import -window root "$work/no-hangul.png"
click "${checkbox[@]}"
wait_for 5 "scanning to start without the labels' font" log_has "Simulated Kavrel fleet: scanning started"
stop_app
unexpected=$(unexpected_lines "$log" 'Kavrel-[0-9]+' service-simulated fleet-scanning no-korean-font qt-standard-paths log-kept)
[ -z "$unexpected" ] || fail "unexpected console lines: ${unexpected:0:300}"
[ "$(grep -c '^Fonts: ' "$log")" -eq 1 ] || fail "the font is said once"
echo "the window without Hangul: $work/no-hangul.png"
echo "desk run passed"
