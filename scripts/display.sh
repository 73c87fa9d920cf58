# A virtual display for a window without a screen: the application run
# headless, the window tests, the load benchmark.
# shellcheck shell=bash

# start_virtual_display DIR [WIDTHxHEIGHT]: starts Xvfb on a free display,
# exports DISPLAY and leaves its process id in $xvfb. Returns 1 if it does
# not come up within 5 s. With virtual_display_apart set, Xvfb runs in a
# session of its own, so that a Ctrl+C meant for the program leaves the
# display to the program's own ending.
start_virtual_display() {
  # Xvfb may name a display and then find it taken by one that is still
  # going away: it exits, and another attempt takes the next free one.
  for _ in 1 2 3; do
    try_virtual_display "$@" && return 0
    kill "$xvfb" 2> /dev/null || true
  done
  return 1
}

try_virtual_display() {
  local dir="$1" size="${2:-1280x800}"
  mkdir -p "$dir"
  rm -f "$dir/displayfd"
  exec 9> "$dir/displayfd"
  # -noreset: an X server resets when its last client leaves, and closes
  # the connections that come in meanwhile; clients here come and go.
  ${virtual_display_apart:+setsid} Xvfb -displayfd 9 -screen 0 "${size}x24" -nolisten tcp -noreset >> "$dir/xvfb.log" 2>&1 &
  xvfb=$!
  exec 9>&-
  local display=""
  for _ in $(seq 50); do
    display=$(cat "$dir/displayfd" 2>/dev/null || true)
    [ -n "$display" ] && break
    sleep 0.1
  done
  [ -n "$display" ] || return 1
  # Up only if it still runs once its socket is there.
  for _ in $(seq 20); do
    kill -0 "$xvfb" 2> /dev/null || return 1
    if [ -S "/tmp/.X11-unix/X$display" ]; then
      sleep 0.1
      kill -0 "$xvfb" 2> /dev/null || return 1
      export DISPLAY=":$display"
      return 0
    fi
    sleep 0.1
  done
  return 1
}
