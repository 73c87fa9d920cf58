#!/usr/bin/env bash
# The whole application under load: a simulated fleet of DEVICES devices, each
# advertising every INTERVAL ms, with the automatic state check on for
# SECONDS seconds. Prints the process's CPU time per second of run and its
# peak memory.
#
# usage: bench/app_load.sh [path/to/kavrel-connect] [DEVICES] [INTERVAL_MS] [SECONDS]
set -euo pipefail
app="${1:-build/release/src/kavrel-connect}"
devices="${2:-500}"
interval="${3:-100}"
seconds="${4:-30}"
work=$(mktemp -d)
trap 'kill "${app_pid:-}" "${xvfb:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

# shellcheck source=../scripts/display.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/display.sh"
start_virtual_display "$work" || { echo "Xvfb did not start"; exit 1; }

KAVREL_BLE=simulated KAVREL_FLEET_DEVICES="$devices" KAVREL_FLEET_INTERVAL_MS="$interval" "$app" > "$work/app.log" 2>&1 &
app_pid=$!
for _ in $(seq 100); do xdotool search --name "Kavrel Connect" > /dev/null 2>&1 && break; sleep 0.1; done
sleep 1
xdotool mousemove 155 90 click 1   # the automatic state check

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$app_pid/stat"; }
start=$(cpu_ticks)
sleep "$seconds"
end=$(cpu_ticks)
peak_kb=$(awk '/VmHWM/ {print $2}' "/proc/$app_pid/status")
kill -TERM "$app_pid"
wait "$app_pid" || true

results=$((devices * 1000 / interval))
awk -v s="$start" -v e="$end" -v t="$ticks" -v secs="$seconds" -v kb="$peak_kb" -v d="$devices" -v r="$results" 'BEGIN {
  printf "devices=%d scan_results_per_second=%d run=%ds cpu_per_second_of_run=%.1f%% peak_memory=%.0fMB\n",
         d, r, secs, (e - s) / t / secs * 100, kb / 1024
}'
grep -c . "$work/app.log" | xargs -I{} echo "console lines: {}"
