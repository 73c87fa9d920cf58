#!/usr/bin/env bash
# The whole radio path's CPU beside bluetoothctl's, on one stream of
# advertisements: a simulated bluetoothd on a private bus sends RSSI reports
# of every device in turn (a storm); the real executable runs with the state
# check ticked, and `bluetoothctl` runs "scan on" on the same bus. For each
# executable given, one after another in this run, it prints each one's CPU
# seconds over the storm, the reports sent, the CPU per report and the ratio
# to bluetoothctl's. Two rooms: a fleet where every device is a Kavrel, and a
# crowded room where one in ten is. It prints; it asserts nothing.
#
# usage: bench/radio_cpu.sh [DEVICES [PER-SECOND [SECONDS]]] BINARY [BINARY...]
#   e.g. bench/radio_cpu.sh 300 1850 20 build/release/src/kavrel-connect
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=../tests/e2e/lib.sh
source "$here/../tests/e2e/lib.sh"
numbers=()
while [[ $# -gt 0 && "$1" =~ ^[0-9]+$ ]]; do numbers+=("$1"); shift; done
devices="${numbers[0]:-300}"
rate="${numbers[1]:-1850}"
seconds="${numbers[2]:-20}"
[ $# -gt 0 ] || { echo "usage: $0 [DEVICES [PER-SECOND [SECONDS]]] BINARY [BINARY...]"; exit 2; }
work="$(mktemp -d)"
start_display "$work/display"

# CPU seconds (user + system) of a process so far.
cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$1/stat"; }

room() {
  local binary="$1" every="$2" i kind name address
  start_bluez "$here/../tests/support/bluez/bluez_harness.py"
  export DBUS_SYSTEM_BUS_ADDRESS="$bus_address"
  ask "filter-duplicates hci0 off"  # every report reaches bluetoothd, as in a busy room
  for ((i = 1; i <= devices; i++)); do
    if ((i % every == 1 || every == 1)); then kind=kavrel name="Kavrel-R$i"; else kind=plain name="Phone$i"; fi
    address=$(printf 'C4:7F:51:%02X:%02X:%02X' $((i / 65536)) $((i / 256 % 256)) $((i % 256)))
    ask "device $address $name $kind"
    ask "advertise $address off"
  done
  start_app "$binary" "$work/app.log" -u KAVREL_BLE
  click "${checkbox[@]}"
  wait_for 30 "scanning to start" log_has "Bluetooth: scanning started on hci0"
  mkfifo "$work/btctl.in"
  bluetoothctl < "$work/btctl.in" > "$work/btctl.log" 2>&1 &
  local btctl=$!
  exec {feed}> "$work/btctl.in"
  echo "scan on" >&$feed
  sleep 3
  local app0 bt0 app1 bt1 sent
  app0=$(cpu "$app_pid") bt0=$(cpu "$btctl")
  ask "storm $seconds $rate"
  sleep $((seconds + 1))
  app1=$(cpu "$app_pid") bt1=$(cpu "$btctl")
  ask "storm-sent"
  sent=$answer
  echo quit >&$feed
  exec {feed}>&-
  wait "$btctl" 2>/dev/null || true
  rm -f "$work/btctl.in"
  stop_app
  ask quit || true
  kill "$bluez_pid" 2>/dev/null || true
  wait "$bluez_pid" 2>/dev/null || true
  bluez_pid=""
  awk -v b="$binary" -v k="$every" -v a="$app0 $app1" -v t="$bt0 $bt1" -v n="$sent" 'BEGIN {
    split(a, x, " "); split(t, y, " "); app = x[2] - x[1]; bt = y[2] - y[1];
    printf "%-50s 1 in %-2d Kavrel  reports %6d  app %6.2f s (%5.1f us each)  bluetoothctl %6.2f s (%5.1f us each)  ratio %.2f\n",
      b, k, n, app, app * 1e6 / n, bt, bt * 1e6 / n, (bt > 0 ? app / bt : 0) }'
}

echo "storm: $devices devices, $rate reports a second for $seconds s"
for every in 1 10; do
  for binary in "$@"; do room "$binary" "$every"; done
done
