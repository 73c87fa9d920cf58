#!/usr/bin/python3
"""A bare D-Bus client's connect, for comparison with the application's:
Device1.Connect, then ServicesResolved, then StartNotify on the Kavrel data
characteristic until Notifying, with no discovery running. Disconnects and
waits for the link to go between connects.

usage: bare_connect.py ADAPTER ADDRESS COUNT   (on $DBUS_SYSTEM_BUS_ADDRESS)
Prints one line per connect, then "median SECONDS".
"""
import os
import statistics
import sys
import time

import dbus
import dbus.mainloop.glib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "platform", "radio"), os.path.join(HERE, "..", "tests", "vm")]
from kavrel_gatt import CHARACTERISTIC_UUID  # noqa: E402  pylint: disable=wrong-import-position
from bluetoothd_conformance import pump  # noqa: E402  pylint: disable=wrong-import-position

BLUEZ = "org.bluez"
DEVICE = "org.bluez.Device1"
CHARACTERISTIC = "org.bluez.GattCharacteristic1"
PROPERTIES = "org.freedesktop.DBus.Properties"


def main():
    adapter, address, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    path = "/org/bluez/%s/dev_%s" % (adapter, address.replace(":", "_"))
    state = {}

    def changed(interface, values, _invalidated, path=None):
        for key in ("Connected", "ServicesResolved", "Notifying"):
            if key in values:
                state[(str(path), key)] = bool(values[key])

    bus.add_signal_receiver(changed, "PropertiesChanged", PROPERTIES, BLUEZ, path_keyword="path")
    device = bus.get_object(BLUEZ, path)
    times = []
    for i in range(count):
        state.clear()
        answer = {}
        started = time.monotonic()
        device.Connect(dbus_interface=DEVICE, timeout=60, reply_handler=lambda: answer.setdefault("ok", True),
                       error_handler=lambda e: answer.setdefault("error", e.get_dbus_name()))
        pump(lambda: answer, 60)
        if "ok" not in answer:
            sys.exit("connect %d: %s" % (i + 1, answer))
        resolved = lambda: state.get((path, "ServicesResolved")) or bool(
            device.Get(DEVICE, "ServicesResolved", dbus_interface=PROPERTIES))
        if not pump(resolved, 30):
            sys.exit("connect %d: services never resolved" % (i + 1))
        objects = bus.get_object(BLUEZ, "/").GetManagedObjects(dbus_interface="org.freedesktop.DBus.ObjectManager")
        chrc = next(p for p, ifaces in objects.items() if str(p).startswith(path + "/")
                    and str(ifaces.get(CHARACTERISTIC, {}).get("UUID", "")) == CHARACTERISTIC_UUID)
        bus.get_object(BLUEZ, chrc).StartNotify(dbus_interface=CHARACTERISTIC, timeout=30)
        notifying = lambda: state.get((str(chrc), "Notifying")) or bool(
            bus.get_object(BLUEZ, chrc).Get(CHARACTERISTIC, "Notifying", dbus_interface=PROPERTIES))
        if not pump(notifying, 30):
            sys.exit("connect %d: indications never on" % (i + 1))
        times.append(time.monotonic() - started)
        print("bare client, connect %d: %.3f s" % (i + 1, times[-1]), flush=True)
        device.Disconnect(dbus_interface=DEVICE, timeout=30)
        pump(lambda: not bool(device.Get(DEVICE, "Connected", dbus_interface=PROPERTIES)), 10)
        pump(lambda: False, 1)
    print("median %.3f" % statistics.median(times), flush=True)


if __name__ == "__main__":
    main()
