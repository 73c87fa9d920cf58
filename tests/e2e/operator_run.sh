#!/usr/bin/env bash
# Drives the real application in a real window, as an operator would, on a
# virtual display with the simulated fleet. Every wait polls for its
# condition and is bounded.
#
# usage: operator_run.sh path/to/kavrel-connect work-dir
set -euo pipefail
app="$1"
work="$2"
rm -rf "$work" && mkdir -p "$work"
log="$work/app.log"

fail() {
  echo "FAILED: $*"
  echo "--- application log ---"
  cat "$log" || true
  exit 1
}

# A free display of our own.
exec 9> "$work/displayfd"
Xvfb -displayfd 9 -screen 0 1280x800x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
xvfb=$!
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 50); do
  display=$(cat "$work/displayfd" 2>/dev/null || true)
  [ -n "$display" ] && break
  sleep 0.1
done
[ -n "${display:-}" ] || fail "Xvfb did not start"
export DISPLAY=":$display"

# A small generated fleet: no flaky or wandering device, so the run is repeatable.
KAVREL_BLE=simulated KAVREL_FLEET_DEVICES=4 QT_QPA_PLATFORM=xcb "$app" > "$log" 2>&1 &
app_pid=$!

# wait_for SECONDS DESCRIPTION COMMAND...: polls every 0.2 s.
wait_for() {
  local seconds="$1" what="$2"
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "$what (waited ${seconds}s)"
    kill -0 "$app_pid" 2>/dev/null || fail "the application exited while waiting for: $what"
    sleep 0.2
  done
}
log_has() { grep -qF -- "$1" "$log"; }
log_count() { grep -cF -- "$1" "$log" || true; }
log_count_at_least() { [ "$(log_count "$1")" -ge "$2" ]; }

# Colour at a point of the screen, as "r g b".
pixel() {
  import -window root -crop "1x1+$1+$2" -depth 8 txt:- 2>/dev/null |
    sed -n 's/.*(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p' | head -n 1
}
# The status circle of connection row N: green, orange, red or none.
circle() {
  local r g b
  read -r r g b < <(pixel 412 $((175 + 72 * $1)))
  if [ "$g" -gt 150 ] && [ "$r" -lt 120 ]; then echo green
  elif [ "$r" -gt 230 ] && [ "$g" -gt 130 ] && [ "$g" -lt 180 ] && [ "$b" -lt 60 ]; then echo orange
  elif [ "$r" -gt 220 ] && [ "$g" -lt 100 ]; then echo red
  else echo none
  fi
}
circle_is() { [ "$(circle "$1")" = "$2" ]; }
click() { xdotool mousemove "$1" "$2" click 1; sleep 0.3; }

# Places in the 1280x720 window.
checkbox=(155 90)
add_row() { click 316 $((145 + 72 * $1)); }
link_row() { click 1100 $((175 + 72 * $1)); }
delete_row() { click 1212 $((175 + 72 * $1)); }
connect_all=(525 104)
disconnect_all=(721 104)
print_button=(1125 104)

wait_for 20 "the window" xdotool search --name "Kavrel Connect"
log_has "BLE service: simulated Kavrel fleet of 4 devices" || fail "the service line"
sleep 1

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
wait_for 5 "connect-all start" log_has "##### connect all start #####"
wait_for 12 "connect-all end" log_has "##### connect all end #####"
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
import -window root "$work/before-delete.png"

echo "delete the first row"
delete_row 0
wait_for 5 "one row left" circle_is 1 none
circle_is 0 orange || fail "the remaining row"

# Nothing may have failed along the way: every line is one we expect.
unexpected=$(grep -v -E '^(BLE service: |Simulated Kavrel fleet: scanning |\* request connect : |##### connect all (start|end) #####|##### disconnected event : |QStandardPaths: )' "$log" || true)
[ -z "$unexpected" ] || fail "unexpected console lines: $unexpected"

echo "stop the application"
kill -TERM "$app_pid"
for _ in $(seq 50); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$app_pid" 2>/dev/null; then fail "the application did not stop"; fi
status=0
wait "$app_pid" || status=$?
app_pid=""
[ "$status" -eq 0 ] || fail "exit status $status"
echo "operator run passed"
