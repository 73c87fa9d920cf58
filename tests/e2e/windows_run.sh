#!/usr/bin/env bash
# The Windows program under Wine on a virtual display, driven as an operator
# who uses the keyboard would: Wine has no accessibility bridge, so the
# controls are reached by Tab in the window's reading order, and what the
# window shows is read from screenshots. The console lines are held to the
# catalogue the Linux runs use, and with LINUX_BINARY the same keys go to the
# Linux program, which must print the same lines.
#
# usage: windows_run.sh path/to/kavrel-connect.exe work-dir [LINUX_BINARY]
# Needs WINEPREFIX (a prefix made with wineboot).
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
exe="$1" work="$2" linux="${3:-}"
start_display "$work"

# start_program LOG COMMAND...: the window's program on the display; its
# window's id in $window.
start_program() {
  log="$1"
  shift
  "$@" > "$log" 2>&1 &
  app_pid=$!
  # Wine may map a window and replace it while the program starts: the one
  # that takes the focus is the one.
  wait_for 60 "the window, focused" focus_window
  sleep 1
}
focus_window() {
  window=$(xdotool search --onlyvisible --name "^Kavrel Connect" | head -n 1)
  [ -n "$window" ] && xdotool windowfocus --sync "$window"
}
# Alt+F4 closes a window under Wine; on Linux the window manager would (there
# is none here), so the Linux program gets SIGTERM, which ends it alike.
windows() { closing=alt+F4 && start_program "$1" env "${@:2}" wine "$exe"; }
linux() { closing=SIGTERM && start_program "$1" env "${@:2}" QT_QPA_PLATFORM=xcb "$linux"; }

# keys KEY...: one key after another, as typed.
keys() {
  local key
  for key in "$@"; do xdotool key --window "$window" "$key"; sleep 0.3; done
}

# Green pixels (a connected row's circle) in the right-hand panel: the
# window's right 880 px below its title bar and command bar.
green_in_connect_panel() {
  # shellcheck disable=SC2034  # set by the eval, some of them unread
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$window")"
  import -window "$window" -crop "880x$((HEIGHT - 140))+$((WIDTH - 880))+140" -depth 8 txt:- 2>/dev/null |
    awk -F '[(),]' '/^[0-9]/ { if ($4 > 150 && $3 < 120 && $5 < 120) n++ } END { exit !(n > 20) }'
}

# close_window: Alt+F4 as an operator closes it (SIGTERM for the Linux
# program); the program must end with status 0 within 30 s.
close_window() {
  if [ "$closing" = SIGTERM ]; then
    stop_app
  else
    # The window may be gone before the keys are let go (below).
    xdotool key --window "$window" alt+F4 2> /dev/null || true
    await_exit 30 "closing the window did not end the program"
  fi
  # Gone from the display before the next program's window is looked for.
  wait_for 10 "the window to go" bash -c '! xdotool search --name "^Kavrel Connect"'
  # The window went away before the keys' release, so xdotool never let
  # them go: the display would hold them down for the next program (which
  # then would not close on Alt+F4, or would close at once).
  xdotool keyup alt+F4
}

# The operator's round: tick the state check, add the second listed display,
# connect it, print, disconnect all, close. The reading order is the check
# box, each scan row's 추가 (the scan list hands the focus to its first),
# the four commands, the connection list and each of its rows' 연결 and 삭제.
# shellcheck disable=SC2178,SC2128  # `run` is this function's name of the run, not as_operator's array
operator_round() {
  local run="$1"
  log_has "BLE service: simulated Kavrel fleet of 4 devices" || fail "$run: the service line"
  keys space
  wait_for 10 "$run: scanning to start" log_has "Simulated Kavrel fleet: scanning started"
  sleep 2  # every display of the fleet advertises within a second
  import -window root "$work/$run-listed.png"
  keys Tab Tab space  # the second row's 추가
  connect_first
  wait_for 10 "$run: the connect request" log_count_at_least "* request connect : Kavrel" 1
  wait_for 20 "$run: the row green" green_in_connect_panel
  import -window root "$work/$run-connected.png"
  # The row's button acted on its own row: the focus is parked on the list,
  # one before the list is Kavrel 출력.
  keys shift+Tab space
  sleep 1
  import -window root "$work/$run-printed.png"
  green_in_connect_panel || fail "$run: the row is no longer connected after the print"
  keys shift+Tab shift+Tab space  # 모두 끊기
  wait_for 10 "$run: the disconnection" log_count_at_least "##### disconnected event : Kavrel" 1
  close_window
}

# From the second scan row's 추가 back past the first's and the check box,
# round to the last control (the one connection row's 삭제), then its 연결.
connect_first() { keys shift+Tab shift+Tab shift+Tab shift+Tab space; }

# The third listed display, whose name holds a line break and a forged line.
hostile_round() {
  keys space
  wait_for 10 "scanning to start" log_has "Simulated Kavrel fleet: scanning started"
  sleep 2
  keys Tab Tab Tab space shift+Tab
  connect_first
  wait_for 10 "the connect request" log_count_at_least "* request connect : " 1
  sleep 4  # the connect's own wait and the link
  import -window root "$work/$(basename "$log" .log).png"
  close_window
}

echo "the window, the fleet listed, a display connected and printed to"
windows "$work/windows.log" KAVREL_BLE=simulated KAVREL_FLEET_DEVICES=4
xdotool search --name '^Kavrel Connect \(simulated fleet\)$' > /dev/null || fail "the title says the fleet is simulated"
import -window root "$work/window.png"
operator_round windows
iconv -f UTF-8 -t UTF-8 "$work/windows.log" > /dev/null || fail "the console lines are not UTF-8"
unexpected=$(tr -d '\r' < "$work/windows.log" > "$work/windows.lines" &&
  unexpected_lines "$work/windows.lines" 'Kavrel 00[1-4]' service-simulated fleet-scanning request-connect \
    disconnected-event)
[ -z "$unexpected" ] || fail "unexpected console lines: $unexpected"

echo "names that are not plain text, escaped as on Linux"
windows "$work/hostile.log" KAVREL_BLE=simulated KAVREL_FLEET=hostile
hostile_round
iconv -f UTF-8 -t UTF-8 "$work/hostile.log" > /dev/null || fail "the hostile names' lines are not UTF-8"
# Each line ends in \r\n, as a Windows console program's do; none holds a \r of its own.
! grep -q $'\r.' "$work/hostile.log" || fail "a carriage return inside a line"

echo "the radio, where Windows has no adapter"
windows "$work/radio.log" KAVREL_BLE=radio
wait_for 10 "the radio's lines" log_has "Bluetooth: no Bluetooth adapter found"
keys space
wait_for 10 "the scan's failure" log_has "Bluetooth: scanning failed"
sleep 3
kill -0 "$app_pid" || fail "the program ended with the radio"
import -window root "$work/radio.png"
close_window
echo "--- the program's console lines under Wine ---"
tr -d '\r' < "$work/windows.log"
tr -d '\r' < "$work/radio.log"

if [ -n "$linux" ]; then
  echo "the same keys to the Linux program"
  linux "$work/linux.log" KAVREL_BLE=simulated KAVREL_FLEET_DEVICES=4
  operator_round linux
  linux "$work/linux-hostile.log" KAVREL_BLE=simulated KAVREL_FLEET=hostile
  hostile_round
  # Both alike once \r\n is read as \n and Qt's own lines are left out, and
  # Linux's line of where its log is kept (Windows keeps its console window).
  lines_of() { tr -d '\r' < "$1" | grep -v -E "$(known_lines '.*' qt-standard-paths qt-no-bluez log-kept)"; }
  diff <(lines_of "$work/windows.log") <(lines_of "$work/linux.log") || fail "the console lines differ from Linux's"
  diff <(lines_of "$work/hostile.log") <(lines_of "$work/linux-hostile.log") ||
    fail "the hostile names' lines differ from Linux's"
  echo "the console lines are the same as on Linux"
fi
echo "screenshot: $work/window.png"
echo "windows run passed"
