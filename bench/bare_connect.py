#!/usr/bin/python3
"""A bare D-Bus client's connect, for comparison with the application's:
Device1.Connect, then ServicesResolved, then StartNotify on the Kavrel data
characteristic until Notifying, with no discovery running. Disconnects and
waits for the link to go between rounds.

usage: bare_connect.py ADAPTER ADDRESS[,ADDRESS...] ROUNDS
  (on $DBUS_SYSTEM_BUS_ADDRESS). Each round connects the devices one after
  another through the adapter, each staying linked while the next connects,
  as connect-all does, then disconnects them all.
Prints one line per connect, then "median SECONDS".
"""
import statistics
import sys
import time

import dbus
import dbus.mainloop.glib

from bluez.glib_loop import pump
from bluez.kavrel_gatt import CHARACTERISTIC_UUID

BLUEZ = "org.bluez"
DEVICE = "org.bluez.Device1"
CHARACTERISTIC = "org.bluez.GattCharacteristic1"
PROPERTIES = "org.freedesktop.DBus.Properties"


def connect(bus, path, state):
    """One connect until indications are on: its time in seconds."""
    device = bus.get_object(BLUEZ, path)
    answer = {}
    started = time.monotonic()
    device.Connect(dbus_interface=DEVICE, timeout=60, reply_handler=lambda: answer.setdefault("ok", True),
                   error_handler=lambda e: answer.setdefault("error", e.get_dbus_name()))
    pump(lambda: answer, 60)
    if "ok" not in answer:
        sys.exit("connect of %s: %s" % (path, answer))
    resolved = lambda: state.get((path, "ServicesResolved")) or bool(
        device.Get(DEVICE, "ServicesResolved", dbus_interface=PROPERTIES))
    if not pump(resolved, 30):
        sys.exit("connect of %s: services never resolved" % path)
    objects = bus.get_object(BLUEZ, "/").GetManagedObjects(dbus_interface="org.freedesktop.DBus.ObjectManager")
    chrc = next(p for p, ifaces in objects.items() if str(p).startswith(path + "/")
                and str(ifaces.get(CHARACTERISTIC, {}).get("UUID", "")) == CHARACTERISTIC_UUID)
    bus.get_object(BLUEZ, chrc).StartNotify(dbus_interface=CHARACTERISTIC, timeout=30)
    notifying = lambda: state.get((str(chrc), "Notifying")) or bool(
        bus.get_object(BLUEZ, chrc).Get(CHARACTERISTIC, "Notifying", dbus_interface=PROPERTIES))
    if not pump(notifying, 30):
        sys.exit("connect of %s: indications never on" % path)
    return time.monotonic() - started


def main():
    adapter, addresses, rounds = sys.argv[1], sys.argv[2].split(","), int(sys.argv[3])
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    state = {}

    def changed(interface, values, _invalidated, path=None):
        for key in ("Connected", "ServicesResolved", "Notifying"):
            if key in values:
                state[(str(path), key)] = bool(values[key])

    bus.add_signal_receiver(changed, "PropertiesChanged", PROPERTIES, BLUEZ, path_keyword="path")
    times = []
    for round_ in range(rounds):
        state.clear()
        paths = ["/org/bluez/%s/dev_%s" % (adapter, address.replace(":", "_")) for address in addresses]
        for path in paths:
            times.append(connect(bus, path, state))
            print("bare client, round %d, %s: %.3f s" % (round_ + 1, path.rsplit("/", 1)[1], times[-1]), flush=True)
        for path in paths:
            device = bus.get_object(BLUEZ, path)
            device.Disconnect(dbus_interface=DEVICE, timeout=30)
            pump(lambda device=device: not bool(device.Get(DEVICE, "Connected", dbus_interface=PROPERTIES)), 10)
        pump(lambda: False, 1)
    print("median %.3f" % statistics.median(times), flush=True)


if __name__ == "__main__":
    main()
