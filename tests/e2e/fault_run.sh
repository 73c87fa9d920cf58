#!/usr/bin/env bash
# Faults in any order (see fault_run.py): the real application against a
# misbehaving simulated bluetoothd, on a virtual display of its own, read
# and driven through what a screen reader gets of the window.
#
# usage: fault_run.sh path/to/kavrel-connect work-dir SEED SECONDS [--real]
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work="$2"
start_display "$work"
start_accessibility "$work"
/usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/fault_run.py" "$1" "$work" "${@:3}"
