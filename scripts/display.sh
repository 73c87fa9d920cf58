# A virtual display for a window without a screen: the application run
# headless, the window tests, the load benchmark.
# shellcheck shell=bash

# start_virtual_display DIR [WIDTHxHEIGHT]: starts Xvfb on a free display,
# exports DISPLAY and leaves its process id in $xvfb. Returns 1 if it does
# not come up within 5 s.
start_virtual_display() {
  local dir="$1" size="${2:-1280x800}"
  mkdir -p "$dir"
  exec 9> "$dir/displayfd"
  Xvfb -displayfd 9 -screen 0 "${size}x24" -nolisten tcp > "$dir/xvfb.log" 2>&1 &
  xvfb=$!
  local display=""
  for _ in $(seq 50); do
    display=$(cat "$dir/displayfd" 2>/dev/null || true)
    [ -n "$display" ] && break
    sleep 0.1
  done
  [ -n "$display" ] || return 1
  export DISPLAY=":$display"
}
