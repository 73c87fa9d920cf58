#!/usr/bin/env bash
# The program as an operator starts it from the desktop's menu, with no
# terminal: its menu entry's command run by the desktop's launcher (gio),
# on a desk without a system bus, so that the radio has a failure to say.
# What it says must be readable afterwards in the operator's log, and, by
# the menu entry's second action, in a terminal window (here a stand-in
# for Debian's x-terminal-emulator that keeps what the terminal shows).
# With KAVREL_E2E_USER set, as that user.
#
# usage: menu_run.sh path/to/kavrel-connect desktop-file work-dir
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
binary="$1"
desktop_file="$2"
work="$3"
start_display "$work"
trap cleanup EXIT
chmod 755 "$work"

# The operator's own home, the program on the PATH as the package puts it.
home="$work/home"
bin="$work/bin"
mkdir -p "$home" "$bin" "$work/applications"
ln -s "$(readlink -f "$binary")" "$bin/kavrel-connect"
cat > "$bin/x-terminal-emulator" <<'TERMINAL'
#!/bin/sh
# A terminal window's stand-in: runs what it is given after -e, and keeps
# what it would show.
[ "$1" = -e ] || { echo "x-terminal-emulator: expected -e, got $*" >&2; exit 2; }
shift
exec "$@" > "$TERMINAL_SHOWS" 2>&1
TERMINAL
chmod 755 "$bin/x-terminal-emulator"
cp "$desktop_file" "$work/applications/"
desktop="$work/applications/$(basename "$desktop_file")"
if [ -n "${KAVREL_E2E_USER:-}" ]; then
  chown -R "$KAVREL_E2E_USER" "$home"
  install -m 666 /dev/null "$work/terminal.txt"
fi

# launch [ACTION]: the desktop's launcher starts the menu entry (or its
# action) as the operator, with the operator's environment; no system bus.
launch() {
  as_operator env HOME="$home" PATH="$bin:/usr/bin:/bin" TERMINAL_SHOWS="$work/terminal.txt" \
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-system-bus" QT_QPA_PLATFORM=xcb \
    /usr/bin/python3 -c '
import sys
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio
app = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])
if len(sys.argv) > 2:
    app.launch_action(sys.argv[2], None)
elif not app.launch([], None):
    sys.exit("not launched")
' "$desktop" "$@"
  wait_for 20 "the window" xdotool search --name "Kavrel Connect"
  # The launcher may start it by its name or by its path on the PATH.
  app_pid=$(pgrep -n -f '^([^ ]*/)?kavrel-connect$' || true)
  [ -n "$app_pid" ] || fail "the program started from the menu is not running: $(pgrep -a -f kavrel-connect || true)"
}
# The launcher's child, not this shell's: its end is polled for.
stop() {
  kill -TERM "$app_pid"
  for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  ! kill -0 "$app_pid" 2>/dev/null || fail "the application did not stop"
  app_pid=
}
no_bus=$(known_lines '' no-system-bus)
logs="$home/.local/state/kavrel-connect"

echo "started from the menu: the lines are in the operator's log"
log="$work/none"  # nothing on a terminal to read; fail() shows the log instead
launch
wait_for 10 "a log of this run" compgen -G "$logs/*.log"
log=$(compgen -G "$logs/*.log" | tail -n 1)
wait_for 10 "the radio's failure in the log" grep -qE "^[0-9-]+ [0-9:.]+ Bluetooth: there is no system bus" "$log"
stop
[ -z "$(find "$logs" -perm /077)" ] || fail "the log is readable by others: $(ls -la "$logs")"
cut -d ' ' -f 3- "$log" > "$work/said.txt"
head -n 1 "$work/said.txt" | grep -qxE "$(known_lines '' log-kept)" || fail "the log's first line: $(head -n 1 "$log")"
grep -qxF "Log: this run's lines are kept in $log" "$work/said.txt" || fail "the start line names another file"
unexpected=$(unexpected_lines "$work/said.txt" '' log-kept service-radio no-system-bus)
[ -z "$unexpected" ] || fail "lines the console never says: $unexpected"

echo "the menu's second action: the lines in a terminal window"
log="$work/terminal.txt"
launch with-lines
wait_for 10 "the radio's failure in the terminal" grep -qE "$no_bus" "$log"
stop
grep -qE "$(known_lines '' log-kept)" "$log" || fail "the terminal does not say where the log is"
[ "$(compgen -G "$logs/*.log" | wc -l)" -eq 2 ] || fail "two runs, two logs: $(ls "$logs")"
echo "PASSED"
