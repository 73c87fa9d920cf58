#!/bin/sh
# Inside the test VM: the radio against the real bluetoothd, then the real
# executable driven as an operator drives it.
# usage: suite.sh BUILD-DIR [GTEST-FILTER | window | conformance]
#   a filter runs those tests only; "window" the window run only;
#   "conformance" the probes of bluetoothd's answers only
build="$1"
only="${2:-}"
here="$(cd "$(dirname "$0")" && pwd)"
export KAVREL_VM_AIR_LIB="$build/tests/libvhci_air.so"
export XDG_RUNTIME_DIR=/tmp/runtime
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
status=0
if [ -z "$only" ] || [ "$only" = conformance ]; then
  /usr/bin/python3 "$here/bluetoothd_conformance.py" "$here/real_bluez.py" 1 3 || status=1
fi
if [ "$only" != window ] && [ "$only" != conformance ]; then
  QT_QPA_PLATFORM=offscreen "$build/tests/real_bluez_tests" ${only:+--gtest_filter="$only"} || status=1
fi
if [ -z "$only" ] || [ "$only" = window ]; then
  bash "$here/operator_run.sh" "$build/src/kavrel-connect" "${KAVREL_VM_SHARE:-/tmp}/operator-run" || status=1
fi
exit $status
