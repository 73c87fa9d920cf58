#!/bin/sh
# Inside the test VM: the radio against the real bluetoothd, then the real
# executable driven as an operator drives it.
# usage: suite.sh BUILD-DIR [PARTS | GTEST-FILTER | connect-times]
#   PARTS, separated by commas (all by default): "conformance" the probes
#   of bluetoothd's answers; "tests" the radio's tests against it;
#   "window" the operator run and the menu run; "faults" a short mix of faults that the real
#   bluetoothd can do (see tests/e2e/fault_run.py); "installed" the package
#   installed and its program started; "desk" the radio's tests of an
#   operator's desk (airplane mode, dongles plugged in and pulled out,
#   bluetoothd started late, an ordinary user). A GTEST-FILTER runs those
#   tests only; "connect-times" measures the connect beside a bare client
#   (not a test: it prints, and runs only when asked for). A part that is
#   not one of these, or a filter that names no test, is refused.
#
# The operator is an ordinary user (kavrel-operator, made here): the window,
# the installed program and one of the desk tests run as that user, under
# bluetoothd's own D-Bus policy.
build="$1"
only="${2:-}"
here="$(cd "$(dirname "$0")" && pwd)"
export KAVREL_VM_AIR_LIB="$build/tests/libvhci_air.so"
# The Python programs import the tests' bluetoothd package (tests/support/bluez).
export PYTHONPATH="$here/../support${PYTHONPATH:+:$PYTHONPATH}"
export XDG_RUNTIME_DIR=/tmp/runtime
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
operator=kavrel-operator
id -u "$operator" > /dev/null 2>&1 || useradd --create-home --user-group "$operator" || exit 1
status=0
if [ "$only" = connect-times ]; then
  QT_QPA_PLATFORM=offscreen "$build/bench/vm_connect_bench"
  exit $?
fi
all_parts=conformance,tests,window,faults,installed,desk
# The radio's tests of the parts "tests" and "desk": an executable each, and
# one for the desk's test as an ordinary user (it gives up root for good).
radio_tests="$build/tests/vm_radio_tests"
desk_tests="$build/tests/vm_desk_tests"
operator_tests="$build/tests/vm_desk_operator_tests"
filter="*"
names() { QT_QPA_PLATFORM=offscreen "$1" --gtest_list_tests --gtest_filter="$filter" | grep -c '^  '; }
# Parts, each of them known, or a test filter that names at least one test:
# a mistyped name must not run nothing and pass.
unknown=""
set -f  # the words are names or a test filter, never patterns of files here
for word in $(echo "$only" | tr ',' ' '); do
  case ",$all_parts," in *",$word,"*) ;; *) unknown="$unknown $word" ;; esac
done
set +f
if [ -z "$only" ]; then
  parts=$all_parts
elif [ -z "$unknown" ]; then
  parts="$only"
elif [ "$unknown" != " $only" ]; then
  echo "suite: no part is named$unknown; the parts are $all_parts" >&2
  exit 2
else
  filter="$only" parts=""
  [ "$(names "$radio_tests")" -eq 0 ] || parts=tests
  [ "$(names "$desk_tests")" -eq 0 ] && [ "$(names "$operator_tests")" -eq 0 ] || parts="$parts,desk"
  if [ -z "$parts" ]; then
    echo "suite: \"$only\" names no part and no test; the parts are $all_parts, and the tests:" >&2
    for tests in "$radio_tests" "$desk_tests" "$operator_tests"; do
      QT_QPA_PLATFORM=offscreen "$tests" --gtest_list_tests >&2
    done
    exit 2
  fi
fi
has() { case ",$parts," in *",$1,"*) return 0 ;; esac; return 1; }
# Each part's time, printed as it ends: the VM is the test command's longest wait.
timed() {
  timed_part="$1"
  shift
  started=$(date +%s)
  "$@" || status=1
  echo "suite: $timed_part took $(($(date +%s) - started)) s"
}
if has conformance; then
  timed conformance /usr/bin/python3 "$here/../support/bluez/bluetoothd_conformance.py" "$here/../support/bluez/real_bluez.py" 1 3
fi
if has tests; then
  timed tests env QT_QPA_PLATFORM=offscreen "$radio_tests" --gtest_filter="$filter"
fi
if has window; then
  timed window env KAVREL_E2E_USER="$operator" bash "$here/operator_run.sh" "$build/src/kavrel-connect" "${KAVREL_VM_SHARE:-/tmp}/operator-run"
  # Started from its menu entry by the desktop's launcher, as the operator:
  # its lines read back from the operator's log and from the terminal action.
  timed menu env KAVREL_E2E_USER="$operator" bash "$here/../e2e/menu_run.sh" "$build/src/kavrel-connect" \
    "$here/../../packaging/com.kavrel.KavrelConnect.desktop" "${KAVREL_VM_SHARE:-/tmp}/menu-run"
fi
if has faults; then
  timed faults bash "$here/../e2e/fault_run.sh" "$build/src/kavrel-connect" "${KAVREL_VM_SHARE:-/tmp}/fault-run" \
    "${KAVREL_VM_FAULT_SEED:-1}" "${KAVREL_VM_FAULT_SECONDS:-60}" --real
fi
# The package that tests/package/package_test.sh left in the build, installed.
if has installed; then
  for deb in "$build"/package/kavrel-connect_*.deb; do
    timed installed env KAVREL_E2E_USER="$operator" bash "$here/installed_run.sh" "$deb" "${KAVREL_VM_SHARE:-/tmp}/installed-run"
  done
fi
if has desk; then
  if [ "$(names "$desk_tests")" -gt 0 ]; then
    timed desk env QT_QPA_PLATFORM=offscreen "$desk_tests" --gtest_filter="$filter"
  fi
  if [ "$(names "$operator_tests")" -gt 0 ]; then
    runtime="/tmp/runtime-$operator"
    install -d -m 700 -o "$operator" -g "$operator" "$runtime"
    timed desk-as-operator env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$runtime" HOME="/home/$operator" \
      KAVREL_VM_OPERATOR="$(id -u "$operator"):$(id -g "$operator")" "$operator_tests" --gtest_filter="$filter"
  fi
fi
exit $status
