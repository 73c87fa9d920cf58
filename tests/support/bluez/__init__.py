"""bluetoothd for the tests: the simulated one (bluez_sim, a python-dbusmock
template, driven by bluez_harness), the Kavrel GATT identifiers, and the GLib
loop helpers that the probes and benchmarks share. Importable with
tests/support on PYTHONPATH, which the scripts that run these programs set."""
