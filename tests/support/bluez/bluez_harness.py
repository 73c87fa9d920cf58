#!/usr/bin/python3
"""A simulated bluetoothd on a private system bus, for the radio tests.

Starts a private dbus-daemon and python-dbusmock with the template
bluez_sim.py (bluetoothd as it behaves, see there) on it, adds an adapter,
then takes one command per line on stdin and answers one line on stdout. The
first line it prints is "ready <bus address>".

Commands:
  device ADDR NAME [kavrel|plain]  a device; "kavrel" gives it the Kavrel
                                   GATT service with its data characteristic
  rssi ADDR VALUE                  bluetoothd gets a report of the device at
                                   this RSSI, as its controller passes one
  advertise ADDR on|off            it advertises steadily (the default), or not
  filter-duplicates ADAPTER on|off the controller reports a device once per
                                   scan enable (the default), or every time
  scan-cycle ADAPTER SECONDS       the kernel's scan enabled anew that often
                                   (10.24 s)
  other-discovers ADAPTER on|off   another client discovers there without a
                                   filter, or ends its discovery
  indicate ADDR HEX                the data characteristic indicates a value
  writes ADDR                      the writes the device received, as JSON
  fail-writes ADDR                 later writes fail with an ATT error
  notifying ADDR                   whether indications are on, as JSON
  filter                           the adapter's discovery filter, as JSON
  drop ADDR                        the device drops the link
  power ADAPTER on|off|blocked     the adapter switched on or off, or blocked by
                                   rfkill (PowerState, as bluetoothd 5.82 says it)
  absent|present ADDR              connects fail as for a device not there, or not
  peripheral NAME                  a Kavrel device at the next free address
  centrals, slow-writes, refuse-writes: as in tests/vm/real_bluez.py
  connect-signals ADDR             Connected true is signalled on connecting
                                   (by default, as when the ATT channel comes
                                   up first, it is not)
  gap-name ADDR NAME               the name bluetoothd reads once connected
  forge ADDR                       another connection signals that ADDR is
                                   down and that a Kavrel device is heard
  refuse-discovery ADAPTER         the kernel refuses the next discovery
  calls ADAPTER METHOD             how often the method was called there
  pending ADDR                     whether a Connect of it is unanswered
  fail-connects ADDR N ERROR MESSAGE
                                   the next N connects of it fail so
  connects ADDR                    how many Connect calls it got
  kill                             the simulated bluetoothd dies
  quit
(and more below, each with its comment)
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
        self.daemon = subprocess.Popen(["dbus-daemon", "--nofork", "--config-file=" + config],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The socket file exists a moment before the daemon listens on it.
        self.bus = None
        self.mock = None
        try:
            self.wait_for(self.connect_bus, "the private bus")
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
        return "/org/bluez/hci0/dev_" + address.replace(":", "_").upper()

    def characteristic_path(self, address):
        return self.device_path(address) + "/service0010/char0011"

    def set(self, path, key, value):
        self.root.Set(dbus.ObjectPath(path), key, value, dbus_interface=SIM)

    def count_links(self, prefix):
        objects = self.root.GetManagedObjects(dbus_interface="org.freedesktop.DBus.ObjectManager")
        return sum(1 for path, interfaces in objects.items()
                   if path.startswith(prefix) and "/service" not in path and bool(interfaces.get(DEVICE, {}).get("Connected")))

    def forget(self, address):
        path = self.devices.pop(address, self.device_path(address))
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

    def handle(self, words):
        command = words[0]
        # The commands of the real bluetoothd's harness (tests/vm/real_bluez.py),
        # so that the same probes run against both.
        if command == "peripheral":  # peripheral NAME: a Kavrel device; answers its address
            address = "C4:7F:51:0A:14:%02X" % (len(self.devices) + 1)
            self.add_device(address, " ".join(words[1:]), "kavrel")
            return address
        if command == "centrals":
            return json.dumps(["hci0"])
        if command == "slow-writes":
            return self.handle(["hang-writes"] + words[1:])
        if command == "refuse-writes":
            return self.handle(["fail-writes"] + words[1:])
        if command == "device":
            return self.add_device(words[1], words[2] if len(words) > 2 and words[2] != "-" else "",
                                   words[3] if len(words) > 3 else "kavrel")
        if command == "rssi":  # bluetoothd gets a report of the device (one that passed the controller's filter)
            self.root.Report(dbus.ObjectPath(self.device_path(words[1])), int(words[2]), dbus_interface=SIM)
            return "ok"
        if command == "advertise":  # advertise ADDR on|off: it advertises steadily (the default), or not at all
            self.set(self.device_path(words[1]), "advertising", words[2] == "on")
            return "ok"
        if command == "filter-duplicates":  # filter-duplicates ADAPTER on|off: off as with the strict-duplicate quirk
            self.set("/org/bluez/" + words[1], "filter_duplicates", words[2] == "on")
            return "ok"
        if command == "storm":  # storm SECONDS PER-SECOND: RSSI reports of every device in turn
            self.root.Storm(float(words[1]), float(words[2]), dbus_interface=SIM)
            return "ok"
        if command == "storm-sent":  # how many reports the last storm sent so far
            return str(int(self.root.StormSent(dbus_interface=SIM)))
        if command == "other-discovers":
            self.set("/org/bluez/" + words[1], "others_discover", words[2] == "on")
            return "ok"
        if command == "scan-cycle":  # scan-cycle ADAPTER SECONDS: the kernel's scan enabled anew that often
            self.set("/org/bluez/" + words[1], "scan_cycle", float(words[2]))
            return "ok"
        if command == "indicate":
            value = dbus.Array(bytearray.fromhex(words[2]), signature="y")
            self.object(self.characteristic_path(words[1])).UpdateProperties(
                CHARACTERISTIC, {"Value": value}, dbus_interface=MOCK)
            return "ok"
        if command == "writes":
            calls = self.object(self.characteristic_path(words[1])).GetMethodCalls("WriteValue", dbus_interface=MOCK)
            return json.dumps([{"bytes": bytes(args[0]).hex(), "options": {str(k): str(v) for k, v in args[1].items()}}
                               for _, args in calls])
        if command == "fail-writes":  # an ATT error from the device, as bluetoothd words it
            self.set(self.characteristic_path(words[1]), "write_failure",
                     "org.bluez.Error.Failed Operation failed with ATT error: 0x80")
            return "ok"
        if command == "notifying":
            return json.dumps(bool(self.object(self.characteristic_path(words[1])).Get(
                CHARACTERISTIC, "Notifying", dbus_interface="org.freedesktop.DBus.Properties")))
        if command == "filter":
            value = self.root.Filter(dbus.ObjectPath("/org/bluez/hci0"), dbus_interface=SIM)
            return json.dumps({str(k): plain(v) for k, v in value.items()})
        if command == "drop":
            self.root.Drop(dbus.ObjectPath(self.device_path(words[1])), dbus_interface=SIM)
            return "ok"
        if command == "fail-connect":  # fail-connect ADDRESS [ERROR-NAME MESSAGE...]; none: connects again
            self.set(self.device_path(words[1]), "refusal", " ".join(words[2:]))
            return "ok"
        if command == "fail-connects":  # fail-connects ADDRESS N ERROR-NAME MESSAGE...: only the next N attempts fail
            self.set(self.device_path(words[1]), "refusal", " ".join(words[3:]))
            self.set(self.device_path(words[1]), "refusals_left", words[2])
            return "ok"
        if command == "connects":  # connects ADDRESS: how many Connect calls the device got
            return str(int(self.root.Connects(dbus.ObjectPath(self.device_path(words[1])), dbus_interface=SIM)))
        if command == "power":  # power ADAPTER on|off|blocked (blocked: rfkill, as bluetoothd 5.82 says it)
            path = dbus.ObjectPath("/org/bluez/" + words[1])
            if words[2] == "blocked":
                self.root.Block(path, dbus_interface=SIM)
            else:
                self.root.Power(path, words[2] == "on", dbus_interface=SIM)
            return "ok"
        if command in ("absent", "present"):  # connects fail as for a device not there, or not
            self.set(self.device_path(words[1]), "absent", command == "absent")
            return "ok"
        if command == "connect-signals":
            self.set(self.device_path(words[1]), "signals_connected", True)
            return "ok"
        if command == "gap-name":
            self.set(self.device_path(words[1]), "gap_name", " ".join(words[2:]))
            return "ok"
        if command == "resolved-first":  # ServicesResolved signalled before its GATT objects are announced
            self.set(self.device_path(words[1]), "resolved_first", True)
            return "ok"
        if command == "slow-resolve":  # slow-resolve ADDR SECONDS: its services resolved that long after Connect
            self.set(self.device_path(words[1]), "resolve_after", float(words[2]))
            return "ok"
        if command == "calls":  # calls ADAPTER METHOD: how often the method was called on the adapter
            return str(len(self.object("/org/bluez/" + words[1]).GetMethodCalls(words[2], dbus_interface=MOCK)))
        if command == "pending":  # pending ADDR: a Connect of it waits for its answer
            return json.dumps(bool(self.root.Pending(dbus.ObjectPath(self.device_path(words[1])),
                                                     dbus_interface=SIM)))
        if command == "refuse-discovery":
            self.set("/org/bluez/" + words[1], "refuse_discovery", True)
            return "ok"
        if command == "forget":  # bluetoothd drops a device it only saw in discovery
            self.forget(words[1])
            return "ok"
        if command == "discovering":
            return json.dumps(bool(self.object("/org/bluez/hci0").Get(
                "org.bluez.Adapter1", "Discovering", dbus_interface="org.freedesktop.DBus.Properties")))
        if command == "connected":
            return json.dumps(bool(self.object(self.device_path(words[1])).Get(
                DEVICE, "Connected", dbus_interface="org.freedesktop.DBus.Properties")))
        if command == "hang-writes":  # hang-writes ADDRESS SECONDS: each write answered that late
            self.set(self.characteristic_path(words[1]), "write_delay", float(words[2]))
            return "ok"
        if command == "delay":  # delay SECONDS: every answer of the calls a run makes comes that late
            self.set("/", "delay", float(words[1]))
            return "ok"
        if command == "forge":  # forge ADDRESS: another connection than bluetoothd's signals as if it were bluetoothd
            self.forge(words[1])
            return "ok"
        if command == "garbage":  # garbage ADDRESS: properties of wrong types, unknown paths, bad signatures
            self.garbage(words[1])
            return "ok"
        if command == "restart":  # bluetoothd starts again, with its adapter and no devices
            self.start_mock()
            return "ok"
        if command == "add-adapter":  # add-adapter [NAME [SLOTS]]
            name = words[1] if len(words) > 1 else "hci0"
            self.add_adapter(name)
            if len(words) > 2:
                self.set("/org/bluez/" + name, "slots", int(words[2]))
            return "ok"
        if command == "slots":  # slots ADAPTER N: links the adapter holds at once
            self.set("/org/bluez/" + words[1], "slots", int(words[2]))
            return "ok"
        if command == "links":  # links ADAPTER: devices connected through it
            return str(self.count_links("/org/bluez/%s/dev_" % words[1]))
        if command == "device-on":  # device-on ADAPTER ADDRESS NAME: heard by that adapter too
            return self.add_device(words[2], words[3], "kavrel", words[1])
        if command == "rssi-on":  # rssi-on ADAPTER ADDRESS RSSI
            path = "/org/bluez/%s/dev_%s" % (words[1], words[2].replace(":", "_").upper())
            self.root.Report(dbus.ObjectPath(path), int(words[3]), dbus_interface=SIM)
            return "ok"
        if command == "remove-adapter-named":  # remove-adapter-named NAME, with its devices
            self.root.RemoveAdapterWithDevices(words[1], dbus_interface="org.bluez.Mock")
            self.devices = {a: p for a, p in self.devices.items() if not p.startswith("/org/bluez/%s/" % words[1])}
            return "ok"
        if command == "freeze":  # a daemon that is stopped: on the bus, never answering
            self.mock.send_signal(signal.SIGSTOP)
            return "ok"
        if command == "thaw":
            self.mock.send_signal(signal.SIGCONT)
            return "ok"
        if command == "remove-adapter":
            self.root.RemoveAdapterWithDevices("hci0", dbus_interface="org.bluez.Mock")
            self.devices = {}
            return "ok"
        if command == "kill":
            self.mock.kill()
            self.mock.wait()
            return "ok"
        raise ValueError("unknown command " + command)

    def close(self):
        for process in (self.mock, self.daemon):
            if process is not None and process.poll() is None:
                process.send_signal(signal.SIGCONT)
                process.kill()
                process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def main():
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
                print(harness.handle(words), flush=True)
            except Exception as error:  # pylint: disable=broad-except
                print("error " + " ".join(str(error).split()), flush=True)
    finally:
        harness.close()


if __name__ == "__main__":
    main()
