#!/usr/bin/python3
"""A simulated bluetoothd on a private system bus, for the radio tests.

Starts a private dbus-daemon and python-dbusmock with the template
bluez_sim.py (bluetoothd as it behaves, see there) on it, adds an adapter,
then takes one command per line on stdin and answers one line on stdout. The
first line it prints is "ready <bus address>".

The commands are tests/support/bluez/commands.py's table, shared with the
real bluetoothd's harness (real_bluez.py); "help" lists those this
one takes, and "quit" ends it.
"""
import json
import signal
import os
import shutil
import subprocess
import sys
import tempfile
import time

import dbus
import dbus.lowlevel

from bluez import commands

MOCK = "org.freedesktop.DBus.Mock"
SIM = "org.kavrel.Sim"
TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bluez_sim.py")
DEVICE = "org.bluez.Device1"
CHARACTERISTIC = "org.bluez.GattCharacteristic1"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
"""

def plain(value):
    """A D-Bus value as JSON can hold it."""
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, int):
        return int(value)
    return str(value)


class Harness:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kavrel-bluez-")
        socket = os.path.join(self.dir, "system_bus")
        config = os.path.join(self.dir, "system.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(BUS_CONFIG.format(socket=socket))
        self.address = "unix:path=" + socket
        # The socket file exists a moment before the daemon listens on it.
        self.bus = None
        self.mock = None
        self.daemon = None
        try:
            self.start_bus()
            self.start_mock()
        except Exception:
            self.close()  # no bus left behind by a start that failed
            raise

    def connect_bus(self):
        try:
            self.bus = dbus.bus.BusConnection(self.address)
        except dbus.exceptions.DBusException:
            return False
        return True

    def start_mock(self):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        self.mock = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--system", "--template", TEMPLATE],
                                     env=env, stdout=subprocess.DEVNULL)  # its errors: on our stderr
        self.wait_for(lambda: self.bus.name_has_owner("org.bluez"), "the simulated bluetoothd")
        self.root = self.object("/")
        self.add_adapter("hci0")
        self.devices = {}
        self.focus = "hci0"  # the adapter whose device objects the commands address

    def add_adapter(self, name):
        self.root.AddAdapter(name, "kavrel-test", dbus_interface="org.bluez.Mock")

    @staticmethod
    def wait_for(condition, what):
        for _ in range(400):
            if condition():
                return
            time.sleep(0.05)
        raise RuntimeError("timed out waiting for " + what)

    def object(self, path):
        return self.bus.get_object("org.bluez", path)

    def device_path(self, address):
        return "/org/bluez/%s/dev_%s" % (self.focus, address.replace(":", "_").upper())

    def characteristic_path(self, address):
        return self.device_path(address) + "/service0010/char0011"

    def set(self, path, key, value):
        self.root.Set(dbus.ObjectPath(path), key, value, dbus_interface=SIM)

    def count_links(self, prefix):
        objects = self.root.GetManagedObjects(dbus_interface="org.freedesktop.DBus.ObjectManager")
        return sum(1 for path, interfaces in objects.items()
                   if path.startswith(prefix) and "/service" not in path and bool(interfaces.get(DEVICE, {}).get("Connected")))

    def forget(self, address):
        path = self.device_path(address)
        if self.devices.get(address) == path:
            del self.devices[address]
        self.root.RemoveDevice(dbus.ObjectPath(path), dbus_interface=SIM)

    def garbage(self, address):
        path = self.device_path(address)
        properties = "org.freedesktop.DBus.Properties"
        manager = "org.freedesktop.DBus.ObjectManager"
        device = self.object(path)

        def changed(interface, values, invalidated=()):
            return [dbus.String(interface), dbus.Dictionary(values, signature="sv"),
                    dbus.Array(list(invalidated), signature="s")]

        def added(object_path, interfaces):
            return [dbus.ObjectPath(object_path),
                    dbus.Dictionary({k: dbus.Dictionary(v, signature="sv") for k, v in interfaces.items()},
                                    signature="sa{sv}")]

        # Wrong types for known properties, then a wrong signature altogether.
        device.EmitSignal(properties, "PropertiesChanged", "sa{sv}as", changed(DEVICE, {
            "RSSI": dbus.String("loud"), "Connected": dbus.String("yes"), "Name": dbus.Int32(7),
            "Address": dbus.Array([1, 2], signature="y"), "ServicesResolved": dbus.Int16(1)}), dbus_interface=MOCK)
        device.EmitSignal(properties, "PropertiesChanged", "s", [dbus.String("nonsense")], dbus_interface=MOCK)
        device.EmitSignal(properties, "PropertiesChanged", "sa{sv}as",
                          changed(CHARACTERISTIC, {"Value": dbus.String("not bytes")}, ["RSSI"]), dbus_interface=MOCK)
        # Objects at paths no bluetoothd uses, and of interfaces nobody knows.
        self.root.EmitSignal(manager, "InterfacesAdded", "oa{sa{sv}}",
                             added("/", {DEVICE: {"Address": dbus.Int32(1)}}), dbus_interface=MOCK)
        self.root.EmitSignal(manager, "InterfacesAdded", "oa{sa{sv}}", added(
            "/org/bluez/hci0/dev_X/service9/char9",
            {CHARACTERISTIC: {"UUID": dbus.Array([dbus.String("x")], signature="s")},
             "org.example.Nothing": {"x": dbus.Boolean(True)}}), dbus_interface=MOCK)
        self.root.EmitSignal(manager, "InterfacesRemoved", "oas", [
            dbus.ObjectPath("/org/bluez/hci9"), dbus.Array(["org.bluez.Adapter1", DEVICE], signature="s")],
            dbus_interface=MOCK)
        self.root.EmitSignal(manager, "InterfacesAdded", "o", [dbus.ObjectPath(path)], dbus_interface=MOCK)
        device.EmitSignal(properties, "PropertiesChanged", "sa{sv}as",
                          changed(DEVICE, {"Name": dbus.String("Kavrel \u202e\n" + "x" * 100000)}),
                          dbus_interface=MOCK)

    def announce(self, path, interface):
        properties = self.object(path).GetAll(interface, dbus_interface="org.freedesktop.DBus.Properties")
        self.root.EmitSignal("org.freedesktop.DBus.ObjectManager", "InterfacesAdded", "oa{sa{sv}}",
                             [dbus.ObjectPath(path), {interface: properties}], dbus_interface=MOCK)

    def forge(self, address):
        """A connected device said to be down, and an invented Kavrel device
        announced and heard, all from the harness's own connection."""
        def send(path, interface, member, signature, *args):
            message = dbus.lowlevel.SignalMessage(path, interface, member)
            message.append(*args, signature=signature)
            self.bus.send_message(message)
        invented = "/org/bluez/hci0/dev_C4_7F_51_0A_12_99"
        send("/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded", "oa{sa{sv}}", invented,
             {DEVICE: {"Address": "C4:7F:51:0A:12:99", "Name": "Kavrel-Forged", "RSSI": dbus.Int16(-40)}})
        send(invented, dbus.PROPERTIES_IFACE, "PropertiesChanged", "sa{sv}as", DEVICE, {"RSSI": dbus.Int16(-41)}, [])
        send(self.device_path(address), dbus.PROPERTIES_IFACE, "PropertiesChanged", "sa{sv}as", DEVICE,
             {"Connected": False, "ServicesResolved": False}, [])
        self.bus.flush()

    def add_device(self, address, name, kind, adapter="hci0"):
        path = self.root.AddDevice(adapter, address, name, kind, dbus_interface=SIM)
        self.devices.setdefault(address, path)
        return path

    # The commands, as tests/support/bluez/commands.py lists them.
    KIND = commands.SIMULATED

    def cmd_centrals(self):
        return json.dumps(["hci0"])

    def cmd_on(self, adapter, *words):
        if not words:
            raise ValueError("usage: " + commands.BY_WORDS["on"].usage)
        self.focus = adapter
        try:
            return commands.dispatch(self, list(words))
        finally:
            self.focus = "hci0"

    def cmd_peripheral(self, *name):
        address = "C4:7F:51:0A:14:%02X" % (len(self.devices) + 1)
        self.add_device(address, " ".join(name), "kavrel")
        return address

    def cmd_device(self, address, name="-", kind="kavrel"):
        return self.add_device(address, "" if name == "-" else name, kind)

    def cmd_device_on(self, adapter, address, *name):
        return self.add_device(address, " ".join(name), "kavrel", adapter)

    def cmd_rssi(self, address, value):  # a report that passed the controller's filter
        self.root.Report(dbus.ObjectPath(self.device_path(address)), int(value), dbus_interface=SIM)
        return "ok"

    def cmd_rssi_on(self, adapter, address, value):
        path = "/org/bluez/%s/dev_%s" % (adapter, address.replace(":", "_").upper())
        self.root.Report(dbus.ObjectPath(path), int(value), dbus_interface=SIM)
        return "ok"

    def cmd_advertise(self, address, on):
        self.set(self.device_path(address), "advertising", on == "on")
        return "ok"

    def cmd_absent(self, address):
        self.set(self.device_path(address), "absent", True)
        return "ok"

    def cmd_present(self, address):
        self.set(self.device_path(address), "absent", False)
        return "ok"

    def cmd_gap_name(self, address, *name):
        self.set(self.device_path(address), "gap_name", " ".join(name))
        return "ok"

    def cmd_indicate(self, address, value):
        self.object(self.characteristic_path(address)).UpdateProperties(
            CHARACTERISTIC, {"Value": dbus.Array(bytearray.fromhex(value), signature="y")}, dbus_interface=MOCK)
        return "ok"

    def cmd_writes(self, address):
        calls = self.object(self.characteristic_path(address)).GetMethodCalls("WriteValue", dbus_interface=MOCK)
        return json.dumps([{"bytes": bytes(args[0]).hex(), "options": {str(k): str(v) for k, v in args[1].items()}}
                           for _, args in calls])

    def cmd_notifying(self, address):
        return json.dumps(bool(self.object(self.characteristic_path(address)).Get(
            CHARACTERISTIC, "Notifying", dbus_interface="org.freedesktop.DBus.Properties")))

    def display_writes(self, address, key, value):
        """How the display answers writes: kept by its device object for the
        characteristic made at its next link, and set on the one there is."""
        self.set(self.device_path(address), key, value)
        objects = self.root.GetManagedObjects(dbus_interface="org.freedesktop.DBus.ObjectManager")
        if dbus.ObjectPath(self.characteristic_path(address)) in objects:
            self.set(self.characteristic_path(address), key, value)
        return "ok"

    def cmd_slow_writes(self, address, seconds):
        return self.display_writes(address, "write_delay", float(seconds))

    def cmd_slow_notify(self, address, seconds):
        self.set(self.characteristic_path(address), "notify_delay", float(seconds))
        return "ok"

    def cmd_refuse_notify(self, address):
        # The display answers the CCC descriptor's write with an application
        # error, as bluetoothd words an ATT error it has no name for
        # (create_gatt_dbus_error in its src/gatt-client.c; 0x03 would be
        # NotPermitted "Write not permitted").
        self.set(self.characteristic_path(address), "notify_failure",
                 "org.bluez.Error.Failed Operation failed with ATT error: 0x80")
        return "ok"

    def cmd_refuse_writes(self, address):  # as bluetoothd words the device's ATT error
        return self.display_writes(address, "write_failure", "org.bluez.Error.Failed Operation failed with ATT error: 0x80")

    def cmd_accept_writes(self, address):
        return self.display_writes(address, "write_failure", "")

    def cmd_forget(self, address):
        self.forget(address)
        return "ok"

    def cmd_drop(self, address):
        self.root.Drop(dbus.ObjectPath(self.device_path(address)), dbus_interface=SIM)
        return "ok"

    def cmd_connected(self, address):
        objects = self.root.GetManagedObjects(dbus_interface="org.freedesktop.DBus.ObjectManager")
        return json.dumps(sorted(str(path).split("/")[3] for path, interfaces in objects.items()
                                 if str(interfaces.get(DEVICE, {}).get("Address", "")) == address
                                 and bool(interfaces[DEVICE].get("Connected"))))

    def cmd_known(self, address):
        objects = self.root.GetManagedObjects(dbus_interface="org.freedesktop.DBus.ObjectManager")
        return json.dumps(sorted(str(path).split("/")[3] for path, interfaces in objects.items()
                                 if str(interfaces.get(DEVICE, {}).get("Address", "")) == address))

    def cmd_refuse_connect(self, address, *error):
        self.set(self.device_path(address), "refusal", " ".join(error))
        return "ok"

    def cmd_refuse_connects(self, address, count, *error):
        self.set(self.device_path(address), "refusal", " ".join(error))
        self.set(self.device_path(address), "refusals_left", count)
        return "ok"

    def cmd_other_connects(self, address, adapter="hci0"):
        path = self.device_path(address).replace("/hci0/", "/%s/" % adapter)
        self.root.OtherConnects(dbus.ObjectPath(path), dbus_interface=SIM)
        return "ok"

    def cmd_connects(self, address):
        return str(int(self.root.Connects(dbus.ObjectPath(self.device_path(address)), dbus_interface=SIM)))

    def cmd_pending(self, address):
        return json.dumps(bool(self.root.Pending(dbus.ObjectPath(self.device_path(address)), dbus_interface=SIM)))

    def cmd_connect_signals(self, address):
        self.set(self.device_path(address), "signals_connected", True)
        return "ok"

    def cmd_resolved_first(self, address):
        self.set(self.device_path(address), "resolved_first", True)
        return "ok"

    def cmd_slow_resolve(self, address, seconds):
        self.set(self.device_path(address), "resolve_after", float(seconds))
        return "ok"

    def cmd_slots(self, adapter, count):
        self.set("/org/bluez/" + adapter, "slots", int(count))
        return "ok"

    def cmd_link_limit(self, adapter, count, how="refuse"):  # a refusal reads as an aborted attempt; 0: none
        # The real one leaves a failed establishment unanswered until the
        # connect's deadline (seen in the VM); that is not simulated here.
        if how != "refuse":
            raise ValueError("only the real bluetoothd takes link-limit ... fail")
        return self.cmd_slots(adapter, int(count) or 1000)

    def cmd_links(self, adapter):
        return str(self.count_links("/org/bluez/%s/dev_" % adapter))

    def cmd_power(self, adapter, on):
        self.root.Power(dbus.ObjectPath("/org/bluez/" + adapter), on == "on", dbus_interface=SIM)
        return "ok"

    def cmd_rfkill(self, adapter, block):  # blocked: PowerState "off-blocked", as bluetoothd 5.82 says it
        path = dbus.ObjectPath("/org/bluez/" + adapter)
        if block == "block":
            self.root.Block(path, dbus_interface=SIM)
        else:
            self.root.Power(path, True, dbus_interface=SIM)  # as bluetoothd powers it again
        return "ok"

    def cmd_discovering(self, adapter="hci0"):
        return json.dumps(bool(self.object("/org/bluez/" + adapter).Get(
            "org.bluez.Adapter1", "Discovering", dbus_interface="org.freedesktop.DBus.Properties")))

    def cmd_other_discovers(self, adapter, on):
        self.set("/org/bluez/" + adapter, "others_discover", on == "on")
        return "ok"

    def cmd_add_adapter(self, name="hci0", slots=None):
        self.add_adapter(name)
        if slots is not None:
            self.set("/org/bluez/" + name, "slots", int(slots))
        return "ok"

    def cmd_remove_adapter(self, name="hci0"):
        self.root.RemoveAdapterWithDevices(name, dbus_interface="org.bluez.Mock")
        self.devices = {a: p for a, p in self.devices.items() if not p.startswith("/org/bluez/%s/" % name)}
        return "ok"

    def cmd_calls(self, adapter, method):
        return str(len(self.object("/org/bluez/" + adapter).GetMethodCalls(method, dbus_interface=MOCK)))

    def cmd_filter(self):
        value = self.root.Filter(dbus.ObjectPath("/org/bluez/hci0"), dbus_interface=SIM)
        return json.dumps({str(k): plain(v) for k, v in value.items()})

    def cmd_filter_duplicates(self, adapter, on):  # off: as with the strict-duplicate quirk
        self.set("/org/bluez/" + adapter, "filter_duplicates", on == "on")
        return "ok"

    def cmd_scan_cycle(self, adapter, seconds):
        self.set("/org/bluez/" + adapter, "scan_cycle", float(seconds))
        return "ok"

    def cmd_refuse_discovery(self, adapter):
        self.set("/org/bluez/" + adapter, "refuse_discovery", True)
        return "ok"

    def cmd_storm(self, seconds, per_second):
        self.root.Storm(float(seconds), float(per_second), dbus_interface=SIM)
        return "ok"

    def cmd_storm_sent(self):
        return str(int(self.root.StormSent(dbus_interface=SIM)))

    def cmd_kill(self):
        self.mock.kill()
        self.mock.wait()
        return "ok"

    def cmd_restart(self):  # with its adapter and no devices
        self.start_mock()
        return "ok"

    def cmd_freeze(self):
        self.mock.send_signal(signal.SIGSTOP)
        return "ok"

    def cmd_thaw(self):
        self.mock.send_signal(signal.SIGCONT)
        return "ok"

    def cmd_delay(self, seconds):
        self.set("/", "delay", float(seconds))
        return "ok"

    def cmd_forge(self, address):
        self.forge(address)
        return "ok"

    def cmd_garbage(self, address):
        self.garbage(address)
        return "ok"

    def start_bus(self):
        socket = self.address[len("unix:path="):]
        if os.path.exists(socket):
            os.remove(socket)  # a killed daemon leaves it behind
        self.daemon = subprocess.Popen(["dbus-daemon", "--nofork", "--config-file=" + os.path.join(self.dir, "system.conf")],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_for(self.connect_bus, "the private bus")

    def cmd_bus_kill(self):  # the daemon first: clients hear of nothing before the bus goes
        self.daemon.kill()
        self.daemon.wait()
        self.mock.kill()
        self.mock.wait()
        self.bus = None
        return "ok"

    def cmd_bus_start(self):  # with its adapter and no devices, as restart
        self.start_bus()
        self.start_mock()
        return "ok"

    def cmd_bus_freeze(self):
        self.daemon.send_signal(signal.SIGSTOP)
        return "ok"

    def cmd_bus_thaw(self):
        self.daemon.send_signal(signal.SIGCONT)
        return "ok"

    def close(self):
        for process in (self.mock, self.daemon):
            if process is not None and process.poll() is None:
                process.send_signal(signal.SIGCONT)
                process.kill()
                process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def main():
    wrong = commands.missing(Harness)
    if wrong:  # the table and this bluetoothd must agree
        raise SystemExit("commands.py and this bluetoothd differ: " + "; ".join(wrong))
    harness = Harness()
    try:
        print("ready " + harness.address, flush=True)
        for line in sys.stdin:
            words = line.split()
            if not words:
                continue
            if words[0] == "quit":
                break
            try:
                print(commands.dispatch(harness, words), flush=True)
            except Exception as error:  # pylint: disable=broad-except
                print("error " + " ".join(str(error).split()), flush=True)
    finally:
        harness.close()


if __name__ == "__main__":
    main()
