#!/bin/sh
# Inside the test VM: the radio against the real bluetoothd, then the real
# executable driven as an operator drives it.
# usage: suite.sh BUILD-DIR [GTEST-FILTER | window | conformance | installed | faults | connect-times]
#   a filter runs those tests only; "window" the window run only;
#   "conformance" the probes of bluetoothd's answers only; "installed" the
#   package installed and its program started; "faults" a short mix of
#   faults that the real bluetoothd can do (see tests/e2e/fault_run.py);
#   "connect-times" the connect measured beside a bare client (not a test:
#   it prints, and runs only when asked for)
build="$1"
only="${2:-}"
here="$(cd "$(dirname "$0")" && pwd)"
export KAVREL_VM_AIR_LIB="$build/tests/libvhci_air.so"
export XDG_RUNTIME_DIR=/tmp/runtime
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
status=0
if [ "$only" = connect-times ]; then
  QT_QPA_PLATFORM=offscreen "$build/bench/vm_connect_bench"
  exit $?
fi
if [ -z "$only" ] || [ "$only" = conformance ]; then
  /usr/bin/python3 "$here/bluetoothd_conformance.py" "$here/real_bluez.py" 1 3 || status=1
fi
if [ "$only" != window ] && [ "$only" != conformance ] && [ "$only" != installed ] && [ "$only" != faults ]; then
  QT_QPA_PLATFORM=offscreen "$build/tests/real_bluez_tests" ${only:+--gtest_filter="$only"} || status=1
fi
if [ -z "$only" ] || [ "$only" = window ]; then
  bash "$here/operator_run.sh" "$build/src/kavrel-connect" "${KAVREL_VM_SHARE:-/tmp}/operator-run" || status=1
fi
if [ -z "$only" ] || [ "$only" = faults ]; then
  bash "$here/../e2e/fault_run.sh" "$build/src/kavrel-connect" "${KAVREL_VM_SHARE:-/tmp}/fault-run" \
    "${KAVREL_VM_FAULT_SEED:-1}" "${KAVREL_VM_FAULT_SECONDS:-60}" --real || status=1
fi
# The package that tests/package/package_test.sh left in the build, installed.
if [ -z "$only" ] || [ "$only" = installed ]; then
  for deb in "$build"/package/kavrel-connect_*.deb; do
    bash "$here/installed_run.sh" "$deb" "${KAVREL_VM_SHARE:-/tmp}/installed-run" || status=1
  done
fi
exit $status
