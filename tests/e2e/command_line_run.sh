#!/usr/bin/env bash
# What the program says before it opens a window, as a terminal shows it:
# --help and --version answered, a mistyped option refused with one line
# and status 2, and a desk without a graphical desktop told so in one line
# with status 1, whether no display is set or the one set does not answer.
#
# usage: command_line_run.sh path/to/kavrel-connect work-dir
set -euo pipefail
binary="$1"
work="$2"
rm -rf "$work" && mkdir -p "$work"
fail() { echo "FAILED: $*"; exit 1; }

# run NAME EXPECTED-STATUS [env ...] -- ARGS...: its status, and its
# standard output and error in WORK/NAME.out and .err.
run() {
  local name="$1" expected="$2" status=0
  shift 2
  local environment=()
  while [ "$1" != -- ]; do environment+=("$1"); shift; done
  shift
  env "${environment[@]}" timeout 20 "$binary" "$@" > "$work/$name.out" 2> "$work/$name.err" || status=$?
  [ "$status" -eq "$expected" ] || fail "$name: status $status, expected $expected; said: $(cat "$work/$name.out" "$work/$name.err")"
}
one_line() {  # FILE PATTERN: the file is that one line
  [ "$(wc -l < "$1")" -eq 1 ] && grep -qxE "$2" "$1" || fail "$1 is not one line like $2: $(cat "$1")"
}

run help 0 -- --help
grep -q '^Usage: kavrel-connect' "$work/help.out" || fail "no usage: $(cat "$work/help.out")"
run version 0 -- --version
one_line "$work/version.out" 'Kavrel Connect [0-9.]+'
run unknown 2 -- --verbose
one_line "$work/unknown.err" 'kavrel-connect: unknown option "--verbose" \(see kavrel-connect --help\)'
[ ! -s "$work/unknown.out" ] || fail "a refused option printed: $(cat "$work/unknown.out")"
run argument 2 -- devices.txt
one_line "$work/argument.err" 'kavrel-connect: takes no arguments, but was given "devices.txt" \(see kavrel-connect --help\)'

desktop='kavrel-connect needs a graphical desktop: '
run no-display 1 -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM --
one_line "$work/no-display.err" "${desktop}no display is set \\(neither DISPLAY nor WAYLAND_DISPLAY\\)"
# A display nobody answers: Qt's own cause, in one line, instead of its abort.
nobody=97
while [ -e "/tmp/.X11-unix/X$nobody" ] || [ -e "/tmp/.X$nobody-lock" ]; do nobody=$((nobody + 1)); done
run unanswered 1 -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=":$nobody" XDG_STATE_HOME="$work/state" --
one_line "$work/unanswered.err" "${desktop}could not connect to display :$nobody"
echo "PASSED"
