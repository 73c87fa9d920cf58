#!/usr/bin/python3
"""What bluetoothd answers, asked directly: the same probes against the real
bluetoothd (in the test VM, harness real_bluez.py) and the simulated one
(bluez_harness.py), checked against one table. A behaviour that the
simulated bluetoothd shows must be one the real one shows, with its error
name and text.

usage: bluetoothd_conformance.py HARNESS [ARGS...]
Prints one line per probe and what was seen; exits 1 if any differs.
"""
import json
import subprocess
import sys
import time

import dbus
import dbus.mainloop.glib

BLUEZ = "org.bluez"
ADAPTER = "org.bluez.Adapter1"
DEVICE = "org.bluez.Device1"
CHARACTERISTIC = "org.bluez.GattCharacteristic1"
PROPERTIES = "org.freedesktop.DBus.Properties"
from bluez import commands
from bluez.glib_loop import pump
from bluez.kavrel_gatt import CHARACTERISTIC_UUID
FILTER = {"Transport": "le", "RSSI": dbus.Int16(-127), "DuplicateData": True}

# probe -> what bluetoothd answers: "ok", or "ErrorName: message".
EXPECTED = {
    "StartDiscovery, again": "org.bluez.Error.InProgress: Operation already in progress",
    "StopDiscovery without a session": "org.bluez.Error.Failed: No discovery started",
    "Connect": "ok",
    "ServicesResolved signalled before Connect is answered": "False",
    "Connected read right after the answer": "True",
    "Name once connected": "KVR-GAP",
    "Connect while connected": "ok",
    "WriteValue while one is outstanding": "org.bluez.Error.InProgress: In Progress",
    # The peripheral's GATT application answers org.bluez.Error.Failed: ATT 0x80.
    "WriteValue the device refuses": "org.bluez.Error.Failed: Operation failed with ATT error: 0x80",
    "Disconnect answered after (s)": "2",
    "Disconnect without a link": "ok",
    "another program's Connect: linked within 30 s": "True",
    "Connect once another program linked it": "ok",
    "WriteValue without a link": "org.bluez.Error.Failed: Not connected",
    "StartNotify without a link": "ok",
    "Notifying after it": "False",
    "Connect while one is pending": "org.bluez.Error.Failed: Operation already in progress",
    "pending Connect after Disconnect": "org.bluez.Error.Failed: br-connection-canceled",
    "Connect to a device not there": "org.bluez.Error.Failed: le-connection-abort-by-local",
    "Connect to a device not there, after (s)": "40",
    "switched off: Discovering": "False",
    "switched off: connected device kept": "True",
    "switched off: discovered device kept": "True",
    "switched off: pending Connect answered within 5 s": "False",
    "switched off: StartDiscovery": "org.bluez.Error.NotReady: Resource Not Ready",
    "switched off: SetDiscoveryFilter": "org.bluez.Error.NotReady: Resource Not Ready",
    "switched off: Connect": "org.bluez.Error.Failed: Input/output error",
    "switched off: StartNotify": "ok",
    "switched off: WriteValue": "org.bluez.Error.Failed: Not connected",
    # 5.66 keeps PowerState experimental: it says only Powered false.
    "blocked: PowerState as Powered turns false": "none",
    "unblocked: switched on again by itself": "True",
    # A controller that filters duplicates (btvirt's, and most) reports a
    # steady device once per scan enable; the kernel enables it anew every
    # 10.24 s, and bluetoothd stops and starts it on a change of the filter.
    "steady device: reports in the first 8 s, to 1 s after the first": "1",
    "steady device: reports in 3 s after the same filter again": "0",
    "steady device: reports after the RSSI threshold changed, to 1 s after the first": "1",
    "steady device: Discovering across the change": "True",
    "Connect while discovering: answered within 3 s": "False",
    "Connect while discovering: after a change of the filter": "ok",
    "Connect while discovering: answered within 3 s of the change": "True",
    # Beside a client that discovers without a filter, bluetoothd's merged
    # filter is cleared whatever ours says: a change of ours restarts
    # nothing, while our leaving and joining again restarts the scan (our
    # leaving alone stops the kernel's scan and starts it 5 s later).
    "beside a plain client: reports after its start, to 1 s after the first": "1",
    "beside a plain client: reports in 3 s after the RSSI threshold changed": "0",
    "beside a plain client: Discovering right after our StopDiscovery": "True",
    "beside a plain client: reports after our StopDiscovery and StartDiscovery, to 1 s after the first": "1",
}
# What only the real bluetoothd shows. A race the simulated one cannot run
# (its calls are answered one at a time; it shows the outcome on command,
# "refuse-discovery"). And bluetoothd forgets a device it does not keep as soon as its connect
# fails at the controller's limit (connect_failed_callback, mgmt status 7)
# and never answers that Connect; the simulated one refuses with
# "le-connection-abort-by-local" and keeps the device (the service's answer
# to the real one is tested by forgetting the device by hand).
EXPECTED_REAL_ONLY = {
    "Connect past the link limit, answered within 30 s": "False",
    "past the link limit: device kept": "False",
    "StartDiscovery while the kernel stops": "org.bluez.Error.InProgress: Operation already in progress",
    "its Discovering": "False",
    "its session": "org.bluez.Error.Failed: No discovery started",
}
# What bluetoothd 5.82 on Linux 6.12 (Debian 13) answers differently, seen in
# the VM. A cancelled LE connect ends in the kernel's connect-failed event
# there, and bluetoothd then removes a device it does not keep at once
# (connect_failed_callback), so a second Connect finds no object; switching
# the adapter off likewise removes the devices only discovered.
SINCE_5_82 = {
    "Connect while one is pending": "org.bluez.Error.InProgress: In Progress",
    "Connect to a device not there":
        'org.freedesktop.DBus.Error.UnknownObject: Method "Connect" with signature "" on interface '
        '"org.bluez.Device1" doesn\'t exist\n',
    "Connect to a device not there, after (s)": "0",
    "switched off: discovered device kept": "False",
    "switched off: StartNotify": "org.bluez.Error.InProgress: In Progress",
    # Either, from one run to the next (answered in three runs of five).
    "switched off: pending Connect answered within 5 s": ("False", "True"),
    "blocked: PowerState as Powered turns false": "off-blocked",
}
# The simulated bluetoothd answers as 5.66 does, but blocks an adapter as
# 5.82 says it (the service's line names the cause only there).
SIMULATED_AS_5_82 = ("blocked: PowerState as Powered turns false",)


def real_version():
    """The real bluetoothd's version, as (major, minor)."""
    out = subprocess.run(["/usr/libexec/bluetooth/bluetoothd", "--version"], capture_output=True, text=True,
                         check=True).stdout.strip()
    major, minor = out.split(".")[:2]
    return int(major), int(minor)


# Seconds are compared to within these.
TOLERANCE = {"Disconnect answered after (s)": 1.0, "Connect to a device not there, after (s)": 6.0}


class Harness:
    def __init__(self, argv):
        self.process = subprocess.Popen(["/usr/bin/python3"] + argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        ready, address = self.process.stdout.readline().split()
        assert ready == "ready", ready
        self.address = address
        self.bus = dbus.bus.BusConnection(address)

    def ask(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().strip()
        if answer.startswith("error"):
            raise RuntimeError(line + ": " + answer)
        return answer

    def help(self):
        """`help`: its lines, up to the empty line that ends them."""
        self.process.stdin.write("help\n")
        self.process.stdin.flush()
        lines = []
        while True:
            line = self.process.stdout.readline()
            if not line.strip():
                return lines
            lines.append(line.rstrip("\n"))

    def close(self):
        self.process.stdin.write("quit\n")
        self.process.stdin.flush()
        self.process.wait(30)


class Call:
    """An asynchronous call whose outcome is read later."""

    def __init__(self, obj, interface, method, *args, timeout=120):
        self.outcome = None
        self.started = time.monotonic()
        self.seconds = None
        getattr(obj, method)(*args, dbus_interface=interface, timeout=timeout,
                             reply_handler=lambda *_: self.done("ok"),
                             error_handler=lambda e: self.done("%s: %s" % (e.get_dbus_name(), e.get_dbus_message())))

    def done(self, outcome):
        self.outcome = outcome
        self.seconds = time.monotonic() - self.started

    def wait(self, seconds=120):
        pump(lambda: self.outcome is not None, seconds)
        return self.outcome


def call(obj, interface, method, *args, seconds=120):
    return Call(obj, interface, method, *args).wait(seconds)


class Probes:
    def __init__(self, harness, real):
        self.h = harness
        self.bus = harness.bus
        self.seen = {}
        self.adapter_name = json.loads(harness.ask("centrals"))[0]
        self.adapter_path = "/org/bluez/" + self.adapter_name
        self.adapter = self.bus.get_object(BLUEZ, self.adapter_path)
        self.real = real

    def note(self, probe, value):
        self.seen[probe] = str(value)
        print("%-52s %s" % (probe, value), flush=True)

    def objects(self):
        return self.bus.get_object(BLUEZ, "/").GetManagedObjects(dbus_interface="org.freedesktop.DBus.ObjectManager")

    def device_path(self, address):
        return self.adapter_path + "/dev_" + address.replace(":", "_")

    def device(self, address):
        return self.bus.get_object(BLUEZ, self.device_path(address))

    def prop(self, path, interface, name):
        return self.bus.get_object(BLUEZ, path).Get(interface, name, dbus_interface=PROPERTIES)

    def characteristic(self, address):
        for path, interfaces in self.objects().items():
            chrc = interfaces.get(CHARACTERISTIC)
            if chrc and str(path).startswith(self.device_path(address)) and str(chrc["UUID"]) == CHARACTERISTIC_UUID:
                return self.bus.get_object(BLUEZ, path)
        raise RuntimeError("no Kavrel characteristic on " + address)

    def hear(self, *addresses):
        """Discovers until every device has an object, then stops."""
        call(self.adapter, ADAPTER, "SetDiscoveryFilter", FILTER)
        call(self.adapter, ADAPTER, "StartDiscovery")
        known = lambda: all(str(self.device_path(a)) in {str(p) for p in self.objects()} for a in addresses)
        if not pump(known, 30):
            raise RuntimeError("not heard: %s" % (addresses,))
        call(self.adapter, ADAPTER, "StopDiscovery")

    def run(self):
        """The probes in steps, each from the same known state (see
        known_state), so that what one step leaves behind never changes
        what the next one sees."""
        self.displays = [self.h.ask("peripheral Kavrel-P%d" % i) for i in (1, 2, 3)]
        first, second, third = self.displays
        self.h.ask("gap-name %s KVR-GAP" % first)
        # btvirt reports a device the instant its scan is enabled, and the
        # kernel drops a report that comes before its discovery counts as
        # started (a real controller hears the next advertisement later): a
        # restart then reports nothing. bluetoothd's part is the restart, so
        # the sequence is tried again when that race is lost.
        steps = [
            lambda: self.tried(lambda: self.duplicate_filter(third), ("steady device:", "Connect while discovering:")),
            lambda: self.tried(lambda: self.beside_a_plain_client(third), ("beside a plain client:",)),
            self.discovery_answers,
            lambda: self.connect_answers(first),
            lambda: self.write_answers(first),
            lambda: self.answers_once_unlinked(first),
            lambda: self.another_program_connects(first),
            lambda: self.device_not_there(second),
            lambda: self.switched_off(first, second, third),
            self.blocked,
            lambda: self.past_the_link_limit(first, second),
        ]
        for step in steps:
            self.known_state()
            step()

    def known_state(self):
        """Where every step begins: the adapter on, no discovery of ours, no
        link, every display advertising and answering writes at once, no
        link limit."""
        call(self.adapter, ADAPTER, "StopDiscovery")  # an error if none ran
        self.h.ask("link-limit %s 0" % self.adapter_name)
        for address in self.displays:
            for line in ("present %s", "accept-writes %s", "slow-writes %s 0"):
                self.h.ask(line % address)
            if json.loads(self.h.ask("connected " + address)):
                call(self.device(address), DEVICE, "Disconnect")
        if not bool(self.prop(self.adapter_path, ADAPTER, "Powered")):
            self.h.ask("power %s on" % self.adapter_name)
        settled = lambda: bool(self.prop(self.adapter_path, ADAPTER, "Powered")) and not any(
            json.loads(self.h.ask("connected " + address)) for address in self.displays)
        if not pump(settled, 30):
            raise RuntimeError("no known state to begin a step from")

    def connected_to(self, address):
        """The device heard and connected: its characteristic."""
        self.hear(address)
        outcome = call(self.device(address), DEVICE, "Connect")
        if outcome != "ok":
            raise RuntimeError("Connect of %s: %s" % (address, outcome))
        pump(lambda: bool(self.prop(self.device_path(address), DEVICE, "ServicesResolved")), 30)
        return self.characteristic(address)

    def discovery_answers(self):
        call(self.adapter, ADAPTER, "SetDiscoveryFilter", FILTER)
        call(self.adapter, ADAPTER, "StartDiscovery")
        self.note("StartDiscovery, again", call(self.adapter, ADAPTER, "StartDiscovery"))
        call(self.adapter, ADAPTER, "StopDiscovery")
        self.note("StopDiscovery without a session", call(self.adapter, ADAPTER, "StopDiscovery"))
        if self.real:
            self.start_while_the_kernel_stops()

    def connect_answers(self, first):
        self.hear(*self.displays)
        device = self.device(first)
        signalled = []
        self.bus.add_signal_receiver(
            lambda interface, changed, _invalidated: signalled.append(bool(changed["Connected"]))
            if interface == DEVICE and "Connected" in changed else None,
            "PropertiesChanged", PROPERTIES, BLUEZ, self.device_path(first))
        resolved = []
        self.bus.add_signal_receiver(
            lambda interface, changed, _invalidated: resolved.append(True)
            if interface == DEVICE and changed.get("ServicesResolved") else None,
            "PropertiesChanged", PROPERTIES, BLUEZ, self.device_path(first))
        order = self.signal_order(first)
        busy = self.another_client() if self.real else None
        connect = Call(device, DEVICE, "Connect")
        at_answer = []
        answered = connect.done
        connect.done = lambda outcome: (at_answer.append(bool(resolved)), answered(outcome))
        self.note("Connect", connect.wait())
        self.note("ServicesResolved signalled before Connect is answered", at_answer[0] if at_answer else None)
        self.note("Connected read right after the answer", bool(self.prop(self.device_path(first), DEVICE, "Connected")))
        pump(lambda: bool(resolved), 10)
        pump(lambda: "service" in order, 2)
        if busy:
            busy.kill()
            # bluetoothd sends its pending signals object by object when a
            # reply of its goes out first, and the device had a change pending
            # (its UUIDs) from before its services were exported: whether a
            # reply falls in between is a race (seen in one connect of three
            # here, in five of six with the other client calling longer).
            print("(seen) ServicesResolved and the services signalled in this order while another client called: %s"
                  % " ".join(order), flush=True)
        # Depends on which came first, the kernel's connected event or the ATT
        # channel: seen, not checked.
        print("(seen) Connected true signalled: %s" % (True in signalled), flush=True)
        pump(lambda: False, 1)  # the name is read once the services are resolved
        self.note("Name once connected", self.prop(self.device_path(first), DEVICE, "Name"))
        self.note("Connect while connected", call(device, DEVICE, "Connect"))

    def write_answers(self, first):
        chrc = self.connected_to(first)
        self.h.ask("slow-writes %s 3" % first)
        outstanding = Call(chrc, CHARACTERISTIC, "WriteValue", dbus.Array([1], signature="y"), {})
        pump(lambda: False, 0.5)
        self.note("WriteValue while one is outstanding",
                  call(chrc, CHARACTERISTIC, "WriteValue", dbus.Array([2], signature="y"), {}))
        outstanding.wait()
        self.h.ask("refuse-writes %s" % first)
        self.note("WriteValue the device refuses",
                  call(chrc, CHARACTERISTIC, "WriteValue", dbus.Array([3], signature="y"), {}))

    def answers_once_unlinked(self, first):
        chrc = self.connected_to(first)
        device = self.device(first)
        disconnect = Call(device, DEVICE, "Disconnect")
        disconnect.wait()
        self.note("Disconnect answered after (s)", round(disconnect.seconds))
        self.note("Disconnect without a link", call(device, DEVICE, "Disconnect"))
        self.note("WriteValue without a link",
                  call(chrc, CHARACTERISTIC, "WriteValue", dbus.Array([4], signature="y"), {}))
        self.note("StartNotify without a link", call(chrc, CHARACTERISTIC, "StartNotify"))
        self.note("Notifying after it", bool(self.prop(chrc.object_path, CHARACTERISTIC, "Notifying")))

    def another_program_connects(self, first):
        """Another program connects the device (bluetoothd's own reconnect
        does the same): the link comes up without our Connect, and ours of
        the linked device is answered at once."""
        self.hear(first)
        device = self.device(first)
        self.h.ask("other-connects %s" % first)
        linked = lambda: bool(self.prop(self.device_path(first), DEVICE, "Connected")) or bool(
            self.prop(self.device_path(first), DEVICE, "ServicesResolved"))
        self.note("another program's Connect: linked within 30 s", pump(linked, 30))
        # Its Connect is answered once the ATT channel is up, before the
        # services are resolved; one made while it is under way is refused
        # as "Connect while one is pending" is (5.82: InProgress).
        pump(lambda: bool(self.prop(self.device_path(first), DEVICE, "ServicesResolved")), 30)
        self.note("Connect once another program linked it", call(device, DEVICE, "Connect"))

    def device_not_there(self, second):
        """A device that is not there: its Connect waits until bluetoothd gives up."""
        self.hear(second)
        self.h.ask("absent %s" % second)
        other = self.device(second)
        pending = Call(other, DEVICE, "Connect")
        pump(lambda: False, 1)
        self.note("Connect while one is pending", call(other, DEVICE, "Connect"))
        call(other, DEVICE, "Disconnect")
        self.note("pending Connect after Disconnect", pending.wait(10))
        given_up = Call(other, DEVICE, "Connect")
        self.note("Connect to a device not there", given_up.wait(70))
        self.note("Connect to a device not there, after (s)", round(given_up.seconds or 0))

    def switched_off(self, first, second, third):
        """Switched off: the connected device stays, the one only discovered
        goes. (bluetoothd drops a device it does not keep about 30 s after
        its link or its discovery ended: all are heard again first.)"""
        self.hear(first, second, third)
        device = self.device(first)
        self.note("Connect (again)", call(device, DEVICE, "Connect"))
        pump(lambda: bool(self.prop(self.device_path(first), DEVICE, "ServicesResolved")), 30)
        chrc = self.characteristic(first)
        call(self.adapter, ADAPTER, "SetDiscoveryFilter", FILTER)
        call(self.adapter, ADAPTER, "StartDiscovery")
        self.h.ask("absent %s" % third)
        unanswered = Call(self.device(third), DEVICE, "Connect")
        pump(lambda: False, 1)
        self.h.ask("power %s off" % self.adapter_name)
        pump(lambda: False, 2)
        paths = {str(p) for p in self.objects()}
        self.note("switched off: Discovering", bool(self.prop(self.adapter_path, ADAPTER, "Discovering")))
        self.note("switched off: connected device kept", self.device_path(first) in paths)
        self.note("switched off: discovered device kept", self.device_path(second) in paths)
        answer = unanswered.wait(3)
        if answer is not None:
            print("(seen) the pending Connect answered: %s" % answer, flush=True)
        self.note("switched off: pending Connect answered within 5 s", answer is not None)
        self.note("switched off: StartDiscovery", call(self.adapter, ADAPTER, "StartDiscovery"))
        self.note("switched off: SetDiscoveryFilter", call(self.adapter, ADAPTER, "SetDiscoveryFilter", FILTER))
        self.note("switched off: Connect", call(device, DEVICE, "Connect"))
        self.note("switched off: StartNotify", call(chrc, CHARACTERISTIC, "StartNotify"))
        self.note("switched off: WriteValue",
                  call(chrc, CHARACTERISTIC, "WriteValue", dbus.Array([5], signature="y"), {}))
        self.h.ask("power %s on" % self.adapter_name)
        pump(lambda: bool(self.prop(self.adapter_path, ADAPTER, "Powered")), 10)

    def past_the_link_limit(self, first, second):
        """At the controller's link limit (the air's refuses as a real
        controller does, with Command Status 0x09): what the Connect of one
        more device is answered, and whether its object stays."""
        self.hear(first, second)
        call(self.device(first), DEVICE, "Connect")
        self.h.ask("link-limit %s 1" % self.adapter_name)
        refused_path = self.device_path(second)
        self.note("Connect past the link limit, answered within 30 s",
                  Call(self.device(second), DEVICE, "Connect").wait(30) is not None)
        self.note("past the link limit: device kept", refused_path in {str(p) for p in self.objects()})
        self.h.ask("link-limit %s 0" % self.adapter_name)

    def blocked(self):
        """The adapter's rfkill switch blocked (airplane mode) and unblocked:
        what bluetoothd says of it, in the order it says it."""
        said = []
        receiver = self.bus.add_signal_receiver(
            lambda interface, changed, _invalidated: said.append(dict(changed)) if interface == ADAPTER else None,
            "PropertiesChanged", PROPERTIES, BLUEZ, self.adapter_path)
        self.h.ask("rfkill %s block" % self.adapter_name)
        pump(lambda: any(not c.get("Powered", True) for c in said), 10)
        pump(lambda: False, 1)
        state = None  # PowerState as known when Powered turned false
        for changed in said:
            state = str(changed["PowerState"]) if "PowerState" in changed else state
            if changed.get("Powered") is not None and not changed["Powered"]:
                break
        self.note("blocked: PowerState as Powered turns false", state or "none")
        said.clear()
        self.h.ask("rfkill %s unblock" % self.adapter_name)
        pump(lambda: any(c.get("Powered") for c in said), 10)
        self.note("unblocked: switched on again by itself", any(bool(c.get("Powered")) for c in said))
        receiver.remove()

    def tried(self, sequence, prefixes, tries=3):
        """Runs the sequence again while a probe of it differs: see run."""
        for attempt in range(1, tries + 1):
            sequence()
            wrong = [probe for probe in EXPECTED if probe.startswith(prefixes)
                     and self.seen.get(probe) != EXPECTED[probe]]
            if not wrong:
                return
            if attempt < tries:
                print("(seen) on try %d, %s; tried again" % (attempt, ", ".join(wrong)), flush=True)
                pump(lambda: False, 1)

    def signal_order(self, address):
        """The order in which bluetoothd signals a device's ServicesResolved
        true and its first GATT service, as a list filled while the loop runs."""
        path = self.device_path(address)
        order = []

        def added(object_path, interfaces):
            if str(object_path).startswith(path + "/") and "org.bluez.GattService1" in interfaces:
                order.append("service")

        def changed(interface, properties, _invalidated):
            if interface == DEVICE and properties.get("ServicesResolved"):
                order.append("resolved")

        self.bus.add_signal_receiver(added, "InterfacesAdded", "org.freedesktop.DBus.ObjectManager", BLUEZ, "/")
        self.bus.add_signal_receiver(changed, "PropertiesChanged", PROPERTIES, BLUEZ, path)
        return order

    def another_client(self):
        """Another client calling bluetoothd without pause, as a desktop's
        Bluetooth applet or a second application does."""
        client = subprocess.Popen(["/usr/bin/python3", "-c", """
import dbus
root = dbus.bus.BusConnection(%r).get_object("org.bluez", "/")
root.GetManagedObjects(dbus_interface="org.freedesktop.DBus.ObjectManager")
print("calling", flush=True)
while True:
    root.GetManagedObjects(dbus_interface="org.freedesktop.DBus.ObjectManager")
""" % self.h.address], stdout=subprocess.PIPE, text=True)
        client.stdout.readline()  # under emulation Python takes a while to start
        return client

    def plain_client(self, on):
        """Another client discovering without a filter (`bluetoothctl scan
        on`): a process of its own on the real bus; the simulated bluetoothd
        is told."""
        if not self.real:
            self.h.ask("other-discovers %s %s" % (self.adapter_name, "on" if on else "off"))
            return None
        if not on:
            return None
        client = subprocess.Popen(["/usr/bin/python3", "-c", """
import sys, dbus
adapter = dbus.bus.BusConnection(%r).get_object("org.bluez", %r)
adapter.StartDiscovery(dbus_interface="org.bluez.Adapter1")
print("discovering", flush=True)
sys.stdin.read()
""" % (self.h.address, self.adapter_path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        client.stdout.readline()
        return client

    def reports_of(self, address):
        """A list that grows by one for every report of the device while the loop runs."""
        path = self.device_path(address)
        reports = []
        self.bus.add_signal_receiver(
            lambda interface, changed, _invalidated: reports.append(1)
            if interface == DEVICE and "RSSI" in changed else None,
            "PropertiesChanged", PROPERTIES, BLUEZ, path)
        self.bus.add_signal_receiver(
            lambda object_path, interfaces: reports.append(1)
            if str(object_path) == path and DEVICE in interfaces else None,
            "InterfacesAdded", "org.freedesktop.DBus.ObjectManager", BLUEZ, "/")
        return reports

    # The report comes as the scan is enabled (0.1 s after the change in the
    # VM), later on a loaded host without KVM: it is waited for, and then a
    # second more for any other, well before the kernel's next scan cycle.
    def count_from_first(self, reports, seconds, what):
        """Reports from now until a second after the first, which is waited for."""
        del reports[:]
        began = time.monotonic()
        if pump(lambda: reports, seconds):
            print("(seen) the first report %.1f s after %s" % (time.monotonic() - began, what), flush=True)
        pump(lambda: False, 1)
        return len(reports)

    def beside_a_plain_client(self, address):
        reports = self.reports_of(address)
        call(self.adapter, ADAPTER, "SetDiscoveryFilter", FILTER)
        call(self.adapter, ADAPTER, "StartDiscovery")
        pump(lambda: False, 1)
        # Its start changes the merged filter: the scan starts anew, and the
        # kernel's next cycle is 10 s away from here.
        client = self.plain_client(True)
        self.note("beside a plain client: reports after its start, to 1 s after the first",
                  self.count_from_first(reports, 8, "the plain client's start"))
        call(self.adapter, ADAPTER, "SetDiscoveryFilter", dict(FILTER, RSSI=dbus.Int16(-126)))
        del reports[:]
        pump(lambda: False, 3)
        self.note("beside a plain client: reports in 3 s after the RSSI threshold changed", len(reports))
        del reports[:]
        call(self.adapter, ADAPTER, "StopDiscovery")
        self.note("beside a plain client: Discovering right after our StopDiscovery",
                  bool(self.prop(self.adapter_path, ADAPTER, "Discovering")))
        call(self.adapter, ADAPTER, "SetDiscoveryFilter", FILTER)
        call(self.adapter, ADAPTER, "StartDiscovery")
        self.note("beside a plain client: reports after our StopDiscovery and StartDiscovery, to 1 s after the first",
                  self.count_from_first(reports, 8, "our StopDiscovery"))
        if client:
            client.stdin.close()
            client.wait(30)
        else:
            self.plain_client(False)
        call(self.adapter, ADAPTER, "StopDiscovery")
        # bluetoothd ends a client's discovery once its connection is gone.
        pump(lambda: not self.prop(self.adapter_path, ADAPTER, "Discovering"), 10)

    def duplicate_filter(self, address):
        """A steady device under the controller's duplicate filter, and a
        Connect while discovering, which the kernel carries out at the
        device's next report."""
        reports = self.reports_of(address)

        def count(seconds):
            del reports[:]
            pump(lambda: False, seconds)
            return len(reports)

        def count_from_first(seconds, what):
            return self.count_from_first(reports, seconds, what)

        lowered = dict(FILTER, RSSI=dbus.Int16(-126))
        call(self.adapter, ADAPTER, "SetDiscoveryFilter", FILTER)
        call(self.adapter, ADAPTER, "StartDiscovery")
        self.note("steady device: reports in the first 8 s, to 1 s after the first",
                  count_from_first(8, "StartDiscovery"))
        call(self.adapter, ADAPTER, "SetDiscoveryFilter", FILTER)
        self.note("steady device: reports in 3 s after the same filter again", count(3))
        call(self.adapter, ADAPTER, "SetDiscoveryFilter", lowered)
        self.note("steady device: reports after the RSSI threshold changed, to 1 s after the first",
                  count_from_first(8, "the threshold changed"))
        self.note("steady device: Discovering across the change",
                  bool(self.prop(self.adapter_path, ADAPTER, "Discovering")))
        # The scan was enabled anew about a second ago: its next start is
        # about 9 s away.
        connect = Call(self.device(address), DEVICE, "Connect")
        self.note("Connect while discovering: answered within 3 s", connect.wait(3) is not None)
        changed = time.monotonic()
        call(self.adapter, ADAPTER, "SetDiscoveryFilter", FILTER)
        self.note("Connect while discovering: after a change of the filter", connect.wait(30))
        self.note("Connect while discovering: answered within 3 s of the change",
                  connect.seconds is not None and connect.started + connect.seconds - changed < 3)
        call(self.device(address), DEVICE, "Disconnect")
        call(self.adapter, ADAPTER, "StopDiscovery")

    def start_while_the_kernel_stops(self, tries=10):
        """The kernel refuses a start while it is still stopping: bluetoothd
        answers "in progress" and drops the session. Whether the start lands
        in that window is a race (a loaded host may finish the stop first), so
        it is tried until it does; a start that came too late must simply
        have worked."""
        for attempt in range(1, tries + 1):
            call(self.adapter, ADAPTER, "StartDiscovery")
            stop = Call(self.adapter, ADAPTER, "StopDiscovery")
            again = Call(self.adapter, ADAPTER, "StartDiscovery")
            stop.wait()
            outcome = again.wait()
            pump(lambda: False, 0.5)
            discovering = bool(self.prop(self.adapter_path, ADAPTER, "Discovering"))
            session = call(self.adapter, ADAPTER, "StopDiscovery")
            if outcome != "ok":
                print("(seen) the start landed while the kernel stopped on try %d" % attempt, flush=True)
                self.note("StartDiscovery while the kernel stops", outcome)
                self.note("its Discovering", discovering)
                self.note("its session", session)
                return
            if not discovering or session != "ok":
                self.note("StartDiscovery after the stop, its Discovering and session",
                          "%s, %s, %s" % (outcome, discovering, session))
                return
            pump(lambda: False, 0.5)
        print("(seen) the start never landed while the kernel stopped in %d tries" % tries, flush=True)
        for probe in ("StartDiscovery while the kernel stops", "its Discovering", "its session"):
            self.note(probe, "(race not hit)")

    def differences(self, table):
        wrong = []
        for probe, expected in table.items():
            seen = self.seen.get(probe, "(not probed)")
            if probe in TOLERANCE and seen.lstrip("-").isdigit():
                if abs(float(seen) - float(expected)) <= TOLERANCE[probe]:
                    continue
            elif seen == expected or (isinstance(expected, tuple) and seen in expected):
                continue
            wrong.append("%s: expected %s, seen %s" % (probe, expected, seen))
        return wrong


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    harness = Harness(sys.argv[1:])
    real = "real_bluez" in sys.argv[1]
    probes = Probes(harness, real)
    try:
        # Both bluetoothds take the commands they share, in one table.
        unlisted = commands.shared_not_listed(harness.help())
        probes.run()
    finally:
        harness.close()
    expected = dict(EXPECTED)
    if not real:
        expected.update({probe: SINCE_5_82[probe] for probe in SIMULATED_AS_5_82})
    if real:
        version = real_version()
        print("(seen) bluetoothd %d.%d" % version, flush=True)
        if version >= (5, 82):
            expected.update(SINCE_5_82)
    wrong = probes.differences(expected)
    wrong += ["the shared command \"%s\" is not implemented here" % words for words in unlisted]
    if real:
        wrong += probes.differences(EXPECTED_REAL_ONLY)
    for line in wrong:
        print("DIFFERS: " + line)
    probed = len(EXPECTED) + (len(EXPECTED_REAL_ONLY) if real else 0)
    print("%d passed, %d failed" % (probed - len(wrong), len(wrong)))
    sys.exit(1 if wrong else 0)


if __name__ == "__main__":
    main()
