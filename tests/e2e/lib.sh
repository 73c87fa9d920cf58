# Shared by the window tests: a virtual display of their own, the application
# started on it, bounded polling, and its controls found as a screen reader
# finds them.
# shellcheck shell=bash disable=SC2034  # what it sets is read by the runs that source it
# shellcheck source=../../scripts/display.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/display.sh"
e2e_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
console_lines="$e2e_dir/../support/console_lines.txt"
# The Python programs import the tests' bluetoothd package (tests/support/bluez).
export PYTHONPATH="$e2e_dir/../support${PYTHONPATH:+:$PYTHONPATH}"

# known_lines NAME ENTRY...: an extended regular expression for a whole line
# of any of the catalogue's ENTRYs (tests/support/console_lines.txt), with
# NAME (itself a regular expression) for the device names in them.
known_lines() {
  local name="$1" entry pattern alternatives=()
  shift
  shopt -u patsub_replacement 2>/dev/null || true  # bash 5.2 would read & and \ in NAME
  for entry in "$@"; do
    pattern="$(awk -F '\t' -v entry="$entry" '$1 == entry { print $2; found = 1 } END { exit !found }' \
      "$console_lines")" || fail "no line named $entry in $console_lines"
    alternatives+=("${pattern//\{name\}/$name}")
  done
  local IFS='|'
  echo "^(${alternatives[*]})\$"
}

# unexpected_lines LOG NAME ENTRY...: the lines of LOG that are none of those.
# A name missing from the catalogue is itself an unexpected line.
unexpected_lines() {
  local log="$1" pattern
  shift
  pattern="$(known_lines "$@")" || { echo "$pattern"; return 0; }
  grep -v -E "$pattern" "$log" || true
}
# The application's name on the accessibility bus: its executable's (start_app sets it).
app_name=kavrel-connect

# With KAVREL_E2E_USER set to a user's name, the operator's side of a run is
# that user's, as on a desk: the program, its session bus (and so the
# accessibility bus) and the screen reader that reads the window run as that
# user, with a home and runtime folder of its own; what drives bluetoothd
# and the display stays root's. as_operator [exec] COMMAND... runs COMMAND
# so (with exec, in place of the shell, as a program started in the
# background must be, to be its own process id).
as_operator() {
  local run=()
  if [ "$1" = exec ]; then
    run=(exec)
    shift
  fi
  if [ -z "${KAVREL_E2E_USER:-}" ]; then
    "${run[@]}" "$@"
    return
  fi
  local home runtime
  home=$(getent passwd "$KAVREL_E2E_USER" | cut -d: -f6)
  runtime="/tmp/runtime-$KAVREL_E2E_USER"
  install -d -m 700 -o "$KAVREL_E2E_USER" -g "$(id -gn "$KAVREL_E2E_USER")" "$runtime"
  "${run[@]}" setpriv --reuid="$KAVREL_E2E_USER" --regid="$(id -g "$KAVREL_E2E_USER")" --init-groups --reset-env \
    env HOME="$home" USER="$KAVREL_E2E_USER" LOGNAME="$KAVREL_E2E_USER" XDG_RUNTIME_DIR="$runtime" \
    PATH=/usr/local/bin:/usr/bin:/bin LANG="${LANG:-C.UTF-8}" DISPLAY="$DISPLAY" \
    ${DBUS_SESSION_BUS_ADDRESS:+DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS"} \
    ${DBUS_SYSTEM_BUS_ADDRESS:+DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SYSTEM_BUS_ADDRESS"} \
    ${PYTHONPATH:+PYTHONPATH="$PYTHONPATH"} "$@"
}

# start_display WORK_DIR: empties WORK_DIR, starts Xvfb on a free display
# and exports DISPLAY, and switches accessibility on (below).
start_display() {
  local work="$1"
  rm -rf "$work" && mkdir -p "$work"
  start_virtual_display "$work" || fail "Xvfb did not start"
  start_accessibility "$work"
}

# start_accessibility WORK_DIR: a session bus of our own, on which the
# accessibility bus starts on demand, with accessibility switched on the way
# a screen reader switches it on.
start_accessibility() {
  [ -z "${session_bus_pid:-}" ] || return 0
  as_operator dbus-daemon --session --fork --print-address=3 --print-pid=4 3> "$1/bus" 4> "$1/bus.pid"
  session_bus_pid=$(cat "$1/bus.pid")
  export DBUS_SESSION_BUS_ADDRESS
  DBUS_SESSION_BUS_ADDRESS=$(cat "$1/bus")
  as_operator dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Set \
    string:org.a11y.Status string:IsEnabled variant:boolean:true > /dev/null || fail "accessibility could not be switched on"
}

# start_app BINARY LOG [VAR=value ...]: starts the application on the display.
start_app() {
  local binary="$1"
  log="$2"
  shift 2
  as_operator exec env "$@" QT_QPA_PLATFORM=xcb "$binary" > "$log" 2>&1 &
  app_pid=$!
  app_name="$(basename "$binary")"
  wait_for 20 "the window" xdotool search --name "Kavrel Connect"
  sleep 1
}

# start_bluez SCRIPT [ARGS...]: a bluetoothd driven line by line (the
# simulated one, or the real one in the VM), as a coprocess; its bus address
# in $bus_address. `ask LINE` sends a command and puts its answer in $answer.
start_bluez() {
  coproc BLUEZ { /usr/bin/python3 "$@"; }
  bluez_pid=$BLUEZ_PID
  local ready
  read -r ready bus_address <&"${BLUEZ[0]}"
  [ "$ready" = ready ] || fail "bluetoothd ($1) did not come up"
}
ask() {
  echo "$1" >&"${BLUEZ[1]}"
  read -r answer <&"${BLUEZ[0]}"
}

cleanup() {
  [ -n "${app_pid:-}" ] && kill "$app_pid" 2>/dev/null || true
  # Gone before the next run looks for a free display.
  [ -n "${xvfb:-}" ] && { kill "$xvfb" && wait "$xvfb"; } 2>/dev/null || true
  [ -n "${session_bus_pid:-}" ] && kill "$session_bus_pid" 2>/dev/null || true
  # A stopped one (SIGSTOP) must be woken to die.
  [ -n "${bluez_pid:-}" ] && { kill -CONT "$bluez_pid"; kill "$bluez_pid"; } 2>/dev/null || true
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*"
  if [ -n "${log:-}" ]; then
    echo "--- application log ---"
    head -c 20000 "$log" || true
  fi
  exit 1
}

# wait_for SECONDS DESCRIPTION COMMAND...: polls every 0.2 s.
wait_for() {
  local seconds="$1" what="$2"
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@" > /dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || fail "$what (waited ${seconds}s)"
    if [ -n "${app_pid:-}" ] && ! kill -0 "$app_pid" 2>/dev/null; then
      fail "the application exited while waiting for: $what"
    fi
    sleep 0.2
  done
}

log_has() { grep -qF -- "$1" "$log"; }
log_has_line() { grep -qxF -- "$1" "$log"; }
log_count() { grep -cF -- "$1" "$log" || true; }
log_count_at_least() { [ "$(log_count "$1")" -ge "$2" ]; }

# stop_app: SIGTERM (the same clean exit as closing the window); the status must be 0.
stop_app() {
  kill -TERM "$app_pid"
  await_exit 10 "the application did not stop"
  if grep -qE 'Sanitizer|runtime error' "$log"; then fail "a sanitizer reported"; fi
}

# await_exit SECONDS FAILURE: the application ends within SECONDS, with status 0.
await_exit() {
  local tenths=$(($1 * 10)) status=0
  for _ in $(seq "$tenths"); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$app_pid" 2>/dev/null; then fail "$2"; fi
  wait "$app_pid" || status=$?
  app_pid=""
  [ "$status" -eq 0 ] || fail "exit status $status"
}

# Colour at a point of the screen, as "r g b".
pixel() {
  import -window root -crop "1x1+$1+$2" -depth 8 txt:- 2>/dev/null |
    sed -n 's/.*(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p' | head -n 1
}
# The centre of a control, as "x y", found through the accessibility tree
# (atspi_window.py --at: check-box, add N, link N, delete N, circle N,
# button LABEL).
where() { as_operator /usr/bin/python3 "$e2e_dir/atspi_window.py" --at "$app_name" "$@"; }
# The status circle of connection row N: green, orange, red or none, into
# $colour (not printed: the places below are kept in this shell). Where each
# row's circle is, is asked once after each click (rows move only when one
# is added or deleted), so that polling it costs a pixel, not a walk of the
# tree (seconds in the VM).
declare -A circle_at=()
circle() {
  local at r g b
  colour=none
  if [ -z "${circle_at[$1]:-}" ]; then
    at=$(where circle "$1" 2>/dev/null) || return 0
    circle_at[$1]=$at
  fi
  at="${circle_at[$1]}"
  read -r r g b < <(pixel ${at% *} ${at#* })
  if [ "$g" -gt 150 ] && [ "$r" -lt 120 ]; then colour=green
  elif [ "$r" -gt 230 ] && [ "$g" -gt 130 ] && [ "$g" -lt 180 ] && [ "$b" -lt 60 ]; then colour=orange
  elif [ "$r" -gt 220 ] && [ "$g" -lt 100 ]; then colour=red
  fi
}
circle_is() { circle "$1" && [ "$colour" = "$2" ]; }
# click CONTROL...: clicks the control that `where` finds.
click() {
  local at
  at=$(where "$@") || fail "not on screen: $*"
  xdotool mousemove ${at% *} ${at#* } click 1
  sleep 0.3
  circle_at=()
}

checkbox=(check-box)
add_row() { click add "$1"; }
link_row() { click link "$1"; }
delete_row() { click delete "$1"; }
connect_all=(button "모두 연결")
disconnect_all=(button "모두 끊기")
print_button=(button "Kavrel 출력")
