#!/usr/bin/python3
"""The real bluetoothd, inside the test VM, driven line by line.

Starts btvirt with CENTRALS + PERIPHERALS [+ LATE] LE controllers (hci0..
are the centrals the application uses, the next carry one Kavrel peripheral
each, and LATE more centrals are held back, as dongles not yet plugged in),
then Debian's bluetoothd, and prints "ready <bus address>". Then it takes one
command per line on stdin and answers one line, as the simulated bluetoothd
of the radio tests does.

Peripherals are GATT applications and LE advertisements registered with
bluetoothd on their own controller: the Kavrel service, its data
characteristic (write, indicate), and a reply indicated for every frame
written. The controllers that carry peripherals hear no advertisement, so the
application finds each device on the central controllers only.

The commands are tests/support/bluez/commands.py's table, shared with the
simulated bluetoothd's harness (bluez_harness.py); "help" lists those this
one takes, and "quit" ends it.
"""
import fcntl
import json
import os
import signal
import subprocess
import sys
import threading
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

from bluez import commands
from bluez.kavrel_gatt import CHARACTERISTIC_UUID, SERVICE_UUID
BLUEZ = "org.bluez"
PROPERTIES = "org.freedesktop.DBus.Properties"
ADAPTER = "org.bluez.Adapter1"
DEVICE = "org.bluez.Device1"
BUS_ADDRESS = "unix:path=/run/dbus/system_bus_socket"
AIR = "/run/kavrel-air"
AIR_LOG_NAME = "air.log"  # in the share: which attempts the air failed, read after a run
VM_DIR = os.environ.get("KAVREL_VM_DIR", os.path.dirname(os.path.abspath(__file__)))
SHARE = os.environ.get("KAVREL_VM_SHARE", "/tmp")


def air_log():
    return os.path.join(SHARE, AIR_LOG_NAME)


def checksum(frame):
    value = 0xA5
    for byte in frame[4:]:
        value ^= byte
    return bytes(frame) + bytes([value])


class Characteristic(dbus.service.Object):
    def __init__(self, bus, path, service_path, peripheral):
        super().__init__(bus, path)
        self.service_path = service_path
        self.peripheral = peripheral
        self.notifying = False
        self.value = b""

    def properties(self):
        return {"org.bluez.GattCharacteristic1": {
            "UUID": CHARACTERISTIC_UUID,
            "Service": dbus.ObjectPath(self.service_path),
            "Flags": dbus.Array(["write", "indicate"], signature="s"),
        }}

    @dbus.service.method("org.bluez.GattCharacteristic1", in_signature="aya{sv}", out_signature="",
                         async_callbacks=("reply", "fail"))
    def WriteValue(self, value, options, reply, fail):  # pylint: disable=invalid-name
        frame = bytes(value)
        self.peripheral.writes.append({"bytes": frame.hex(),
                                       "options": {str(k): str(v) for k, v in options.items()}})
        if self.peripheral.refuse_writes:
            fail(dbus.exceptions.DBusException("refused", name="org.bluez.Error.Failed"))
            return
        # A display frame is answered as a device does: RSP_DISP_LINE.
        GLib.idle_add(self.indicate, checksum(bytearray.fromhex("aa55000801" + "0201") + frame[7:11]))
        if self.peripheral.write_delay:
            GLib.timeout_add(int(self.peripheral.write_delay * 1000), lambda: reply() and False)
        else:
            reply()

    @dbus.service.method("org.bluez.GattCharacteristic1", in_signature="", out_signature="")
    def StartNotify(self):  # pylint: disable=invalid-name
        self.notifying = True

    @dbus.service.method("org.bluez.GattCharacteristic1", in_signature="", out_signature="")
    def StopNotify(self):  # pylint: disable=invalid-name
        self.notifying = False

    @dbus.service.method("org.bluez.GattCharacteristic1", in_signature="", out_signature="")
    def Confirm(self):  # pylint: disable=invalid-name
        pass

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):  # pylint: disable=invalid-name
        return self.properties()[interface][name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):  # pylint: disable=invalid-name
        return self.properties()[interface]

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):  # pylint: disable=invalid-name
        pass

    def indicate(self, value):
        if self.notifying:
            self.PropertiesChanged("org.bluez.GattCharacteristic1",
                                   {"Value": dbus.Array(bytes(value), signature="y")}, [])
        return False


class Application(dbus.service.Object):
    """One peripheral's GATT database and its advertisement."""

    def __init__(self, bus, index, name, adapter):
        self.path = "/kavrel/peripheral%d" % index
        super().__init__(bus, self.path)
        self.bus = bus
        self.name = name
        self.write_delay = 0.0
        self.refuse_writes = False
        self.adapter = adapter
        self.writes = []
        self.service_path = self.path + "/service0"
        self.characteristic = Characteristic(bus, self.service_path + "/char0", self.service_path, self)
        self.advertisement = Advertisement(bus, self.path + "/advertisement", name)
        self.registered = False
        self.present = True  # advertising, unless "absent" said otherwise

    @dbus.service.method("org.freedesktop.DBus.ObjectManager", out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):  # pylint: disable=invalid-name
        return {
            dbus.ObjectPath(self.service_path): {"org.bluez.GattService1": {
                "UUID": SERVICE_UUID, "Primary": dbus.Boolean(True)}},
            dbus.ObjectPath(self.characteristic.__dbus_object_path__): self.characteristic.properties(),
        }

    def manager(self, interface):
        return dbus.Interface(self.bus.get_object(BLUEZ, "/org/bluez/" + self.adapter), interface)

    # bluetoothd calls back into this process before it answers: never block.
    def register(self, done):
        adapter = self.bus.get_object(BLUEZ, "/org/bluez/" + self.adapter)
        adapter.Set(ADAPTER, "Alias", dbus.String(self.name), dbus_interface=PROPERTIES)  # the GAP name
        adapter.Set(ADAPTER, "Powered", dbus.Boolean(True), dbus_interface=PROPERTIES)
        # One that went away stays away when bluetoothd starts again.
        pending = {"left": 2 if self.present else 1, "errors": []}

        def one(error=None):
            # One registered already (a restart while it advertised) is fine.
            if error is not None and error.get_dbus_name() != "org.bluez.Error.AlreadyExists":
                pending["errors"].append(str(error))
            pending["left"] -= 1
            if pending["left"] == 0:
                self.registered = not pending["errors"]
                done("; ".join(pending["errors"]) or None)

        self.manager("org.bluez.GattManager1").RegisterApplication(
            dbus.ObjectPath(self.path), {}, reply_handler=one, error_handler=one)
        if self.present:
            self.advertise(True, one)

    def advertise(self, on, done):
        manager = self.manager("org.bluez.LEAdvertisingManager1")
        if on:
            manager.RegisterAdvertisement(dbus.ObjectPath(self.advertisement.path), {},
                                          reply_handler=done, error_handler=done)
        else:
            # bluetoothd answers before the kernel has switched the controller's
            # advertising off (it sends the kernel's command after its answer);
            # a connect in between finds the device still there, as a real one
            # that has stopped advertising never is. The answer is passed on a
            # second later, when the kernel is long done, even under load.
            manager.UnregisterAdvertisement(
                dbus.ObjectPath(self.advertisement.path),
                reply_handler=lambda: GLib.timeout_add(1000, lambda: done() and False),
                error_handler=done)

    def gatt_gone(self, done):
        self.manager("org.bluez.GattManager1").UnregisterApplication(
            dbus.ObjectPath(self.path), reply_handler=done, error_handler=done)


class Advertisement(dbus.service.Object):
    def __init__(self, bus, path, name):
        self.path = path
        self.name = name
        super().__init__(bus, path)

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):  # pylint: disable=invalid-name
        return {"Type": "peripheral", "LocalName": dbus.String(self.name),
                "Discoverable": dbus.Boolean(True)}

    @dbus.service.method("org.bluez.LEAdvertisement1")
    def Release(self):  # pylint: disable=invalid-name
        pass


class RealBluez:
    def __init__(self, centrals, peripherals, late=0):
        self.centrals = centrals
        self.peripherals_at = range(centrals, centrals + peripherals)
        self.controllers = centrals + peripherals + late
        # Controllers (in the order btvirt makes them) not plugged in: the
        # late ones at first.
        self.unplugged = set(range(centrals + peripherals, self.controllers))
        self.names = []  # adapters in the order btvirt made them: centrals first; the name each has (None: taken)
        self.unplugged_as = {}  # controller pulled out -> the name it had then
        self.air = {}  # (adapter, address) -> rssi
        self.silent = set()  # addresses nobody hears
        self.others = {}  # adapter -> the other program discovering there
        self.connecting = []  # other programs' Connect calls (other-connects)
        self.connect_failures = {}  # command -> the air's line for connects that fail so
        self.timing = "real"
        self.intervals = {}  # address -> advertising interval in ms
        self.link_limits = {}  # central's name -> the links it takes at most
        self.bluetoothd = None
        self.btvirt = None
        self.bus = None
        self.peripherals = {}  # address -> Application
        # The controllers of an earlier run go when its btvirt has exited; one
        # whose harness was killed before it could stop btvirt is stopped here,
        # so that one failed test does not fail every one after it.
        if controllers():
            stop_leftover("bluetoothd", "btvirt")
        wait_for(lambda: not controllers(), "the controllers of an earlier run to go")
        self.write_air()
        # A guest starved by a loaded host can make a controller miss the
        # kernel's 2 s HCI command timeout as it comes up (the kernel logs
        # "Opcode 0x0c03 failed: -110"), and then bluetoothd never gets it:
        # the controllers are made once more.
        for attempt in (1, 2):
            try:
                self.start_controllers()
                return
            except Exception as error:  # pylint: disable=broad-except
                self.close()
                if attempt == 2:
                    raise
                print("real_bluez: %s; the controllers are made anew" % error, file=sys.stderr, flush=True)
                wait_for(lambda: not controllers(), "the failed controllers to go")

    def start_controllers(self):
        env = dict(os.environ, LD_PRELOAD=os.environ["KAVREL_VM_AIR_LIB"], KAVREL_VM_AIR=AIR, KAVREL_VM_AIR_LOG=air_log())
        with open(air_log(), "a", encoding="utf-8") as log:
            log.write("--- btvirt started\n")
        # KAVREL_VM_BTMON=1: every controller's HCI traffic into the share, for reading with btmon -r.
        if os.environ.get("KAVREL_VM_BTMON") and not getattr(self, "btmon", None):
            self.btmon = subprocess.Popen(["btmon", "-w", os.path.join(SHARE, "hci.btsnoop")],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
        self.btvirt = subprocess.Popen(["btvirt", "-L", "-l%d" % self.controllers], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: len(controllers()) == self.controllers - len(self.unplugged),
                 lambda: "btvirt's controllers (there are %s; btvirt exited with %s)" % (
                     controllers(), self.btvirt.poll()))
        self.start_bluetoothd()

    def write_air(self):
        """The controllers as vhci_air.c numbers them: c0, c1, ... in the order made."""
        lines = ["c%d deaf" % i for i in self.peripherals_at]
        lines += ["c%d unplugged" % i for i in sorted(self.unplugged)]
        lines += ["c%d %s %s" % (self.names.index(adapter), address, rssi)
                  for (adapter, address), rssi in self.air.items()]
        lines += ["* %s silent" % address for address in sorted(self.silent)]
        lines += [line for _, line in sorted(self.connect_failures.items())]
        lines += ["* timing %s" % self.timing]
        lines += ["* %s interval %d" % (address, ms) for address, ms in sorted(self.intervals.items())]
        lines += ["c%d link-limit %d%s" % (self.names.index(adapter), limit, " fail" if how == "fail" else "")
                  for adapter, (limit, how) in sorted(self.link_limits.items())]
        with open(AIR + ".new", "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        os.replace(AIR + ".new", AIR)

    def adapters(self):
        """bluetoothd's adapters, by name, with their addresses."""
        objects = self.bus.get_object(BLUEZ, "/").GetManagedObjects(
            dbus_interface="org.freedesktop.DBus.ObjectManager")
        return {str(path).rsplit("/", 1)[1]: str(interfaces[ADAPTER]["Address"])
                for path, interfaces in objects.items() if ADAPTER in interfaces}

    def start_bluetoothd(self):
        self.bluetoothd = subprocess.Popen(["/usr/libexec/bluetooth/bluetoothd", "-n", "-d"],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        threading.Thread(target=log_stamped, args=(self.bluetoothd.stderr,), daemon=True).start()
        if self.bus is None:
            self.bus = dbus.bus.BusConnection(BUS_ADDRESS)
        # The first start of a boot, beside a loaded host, once took longer than 30 s.
        present = self.controllers - len(self.unplugged)
        wait_for(lambda: self.bus.name_has_owner(BLUEZ) and len(self.adapters()) == present,
                 "bluetoothd's adapters", seconds=90)
        # The kernel may number them from any free index; btvirt gives its
        # controllers addresses in the order it makes them.
        adapters = self.adapters()
        if not self.names:
            self.names = sorted(adapters, key=lambda name: adapters[name])
        for name in adapters:
            wait_for(lambda name=name: self.power_on(name), "powering " + name)

    def plug(self, name=None):
        """Lets an unplugged controller in (the one that had that name), and
        answers the name the kernel gives it."""
        if name is None:
            controller = min(self.unplugged)
        else:
            held = sorted(c for c in self.unplugged if self.unplugged_as.get(c) == name)
            if not held:
                raise RuntimeError(name + " is plugged in")
            controller = held[0]
        return self.plug_controller(controller)

    def plug_controller(self, controller):
        before = set(self.adapters())
        self.unplugged.discard(controller)
        self.write_air()
        wait_for(lambda: len(set(self.adapters()) - before) == 1, "the adapter plugged in")
        (new,) = set(self.adapters()) - before
        # The name another controller had before it was pulled out may be
        # this one's now: that one is known by the name it went with.
        for other, name in enumerate(self.names):
            if name == new and other != controller:
                self.names[other] = None
        if controller < len(self.names):
            self.rename(self.unplugged_as.pop(controller, self.names[controller]), new)
            self.names[controller] = new
        else:
            self.names.append(new)
        wait_for(lambda: self.power_on(new), "powering " + new)
        return new

    def rename(self, old, new):
        """What was said of an adapter, for the name the kernel gave it when plugged in again."""
        self.air = {(new if adapter == old else adapter, address): rssi
                    for (adapter, address), rssi in self.air.items()}
        if old in self.link_limits:
            self.link_limits[new] = self.link_limits.pop(old)
        if old in self.others:
            self.others[new] = self.others.pop(old)

    def unplug(self, name):
        controller = self.names.index(name)
        if controller in self.unplugged or controller in self.peripherals_at:
            raise RuntimeError(name + " is no central plugged in")
        self.unplugged.add(controller)
        self.unplugged_as[controller] = name
        self.write_air()
        wait_for(lambda: name not in self.adapters(), "the adapter pulled out")
        return "ok"

    @staticmethod
    def switch(name):
        """The adapter's rfkill switch in sysfs."""
        base = "/sys/class/bluetooth/%s" % name
        switches = [entry for entry in os.listdir(base) if entry.startswith("rfkill")]
        if not switches:
            raise RuntimeError("no rfkill switch under " + base)
        return os.path.join(base, switches[0])

    def rfkill(self, name, block):
        """The kernel's radio switch of the adapter, as airplane mode sets it."""
        with open(os.path.join(self.switch(name), "soft"), "w", encoding="ascii") as soft:
            soft.write("1" if block else "0")
        return "ok"

    def blocked(self, name):
        with open(os.path.join(self.switch(name), "soft"), encoding="ascii") as soft:
            return soft.read().strip() == "1"

    def power_on(self, name):
        """Switches the adapter on; False while bluetoothd is still setting it up (it answers Busy then)."""
        if self.blocked(name):
            return True  # rfkill holds it off (5.82 answers "Failed"); bluetoothd powers it once unblocked
        try:
            self.adapter(name).Set(ADAPTER, "Powered", dbus.Boolean(True), dbus_interface=PROPERTIES)
            return True
        except dbus.exceptions.DBusException as error:
            if error.get_dbus_name() != "org.bluez.Error.Busy":
                raise
            return False

    def has_object(self, path):
        try:
            self.bus.get_object(BLUEZ, path).GetAll(ADAPTER, dbus_interface=PROPERTIES)
            return True
        except dbus.exceptions.DBusException:
            return False

    def adapter(self, name):
        return self.bus.get_object(BLUEZ, "/org/bluez/" + name)

    def register(self, application):
        result = {}
        application.register(lambda error: result.setdefault("error", error))
        wait_loop(lambda: "error" in result, "registering " + application.name)
        if result["error"]:
            raise RuntimeError(result["error"])

    def add_peripheral(self, name):
        index = len(self.peripherals)
        if index >= len(self.peripherals_at):
            raise RuntimeError("no controller left for a peripheral")
        adapter = self.names[self.centrals + index]
        application = Application(self.bus, index, name, adapter)
        application.controller = self.centrals + index  # in the order btvirt made them
        self.register(application)
        address = str(self.adapter(adapter).Get(ADAPTER, "Address", dbus_interface=PROPERTIES))
        self.peripherals[address] = application
        return address

    def adapters_with(self, address, connected_only):
        objects = self.bus.get_object(BLUEZ, "/").GetManagedObjects(
            dbus_interface="org.freedesktop.DBus.ObjectManager")
        adapters = []
        for path, interfaces in objects.items():
            device = interfaces.get(DEVICE)
            if device and str(device.get("Address")) == address and (bool(device.get("Connected"))
                                                                      or not connected_only):
                adapters.append(str(path).split("/")[3])
        return sorted(adapters)

    # The commands, as tests/support/bluez/commands.py lists them.
    KIND = commands.REAL

    def cmd_centrals(self):
        return json.dumps(self.names[:self.centrals])

    def cmd_peripheral(self, *name):
        return self.add_peripheral(" ".join(name))

    def advertising(self, address, on):
        result = {}
        self.peripherals[address].advertise(on, lambda e=None: result.setdefault("e", e))
        wait_loop(lambda: "e" in result, "the advertisement")
        return result["e"]

    def cmd_absent(self, address):
        return self.presence(address, False)

    def cmd_present(self, address):
        return self.presence(address, True)

    def presence(self, address, present):
        self.peripherals[address].present = present
        error = self.advertising(address, present)
        # Already in the state asked for is fine.
        done = ("org.bluez.Error.DoesNotExist", "org.bluez.Error.AlreadyExists")
        return "ok" if error is None or error.get_dbus_name() in done else "error " + str(error)

    def cmd_advertise(self, address, on):
        error = self.advertising(address, on == "on")
        return "ok" if error is None else "error " + str(error)

    def cmd_gap_name(self, address, *name):
        self.adapter(self.peripherals[address].adapter).Set(ADAPTER, "Alias", dbus.String(" ".join(name)),
                                                              dbus_interface=PROPERTIES)
        return "ok"

    def cmd_slow_writes(self, address, seconds):
        self.peripherals[address].write_delay = float(seconds)
        return "ok"

    def cmd_refuse_writes(self, address):
        self.peripherals[address].refuse_writes = True
        return "ok"

    def cmd_accept_writes(self, address):
        self.peripherals[address].refuse_writes = False
        return "ok"

    def cmd_writes(self, address):
        return json.dumps(self.peripherals[address].writes)

    def cmd_notifying(self, address):
        return json.dumps(self.peripherals[address].characteristic.notifying)

    def cmd_indicate(self, address, value):
        self.peripherals[address].characteristic.indicate(bytearray.fromhex(value))
        return "ok"

    def cmd_gatt_gone(self, address):
        result = {}
        self.peripherals[address].gatt_gone(lambda e=None: result.setdefault("e", e))
        wait_loop(lambda: "e" in result, "unregistering")
        return "ok" if result["e"] is None else "error " + str(result["e"])

    def cmd_rssi(self, address, value):
        for adapter in self.names[:self.centrals]:
            self.air[(adapter, address)] = int(value)
        self.write_air()
        return "ok"

    def cmd_rssi_on(self, adapter, address, value):
        self.air[(adapter, address)] = "silent" if value == "silent" else int(value)
        self.write_air()
        return "ok"

    def cmd_switch_off(self, address):
        # A display that loses power says nothing: its radio is gone, and
        # the central ends the link by its supervision timeout (the air
        # pulls its controller out, as for a dongle).
        application = self.peripherals[address]
        adapter = application.adapter
        if application.controller in self.unplugged:
            raise RuntimeError(address + " is switched off")
        self.silent.add(address)
        self.unplugged.add(application.controller)
        self.unplugged_as[application.controller] = adapter
        self.write_air()
        wait_for(lambda: adapter not in self.adapters(), "the display's controller to go")
        return "ok"

    def cmd_switch_on(self, address):
        application = self.peripherals[address]
        if application.controller not in self.unplugged:
            raise RuntimeError(address + " is switched on")
        self.silent.discard(address)
        # Its controller comes back under whatever name the kernel gives it,
        # and bluetoothd knows nothing of what it had registered.
        application.adapter = self.plug_controller(application.controller)
        self.register(application)
        return "ok"

    def cmd_other_discovers(self, adapter, on):
        if on == "on" and adapter not in self.others:
            self.others[adapter] = other_client(adapter)
        elif on == "off" and adapter in self.others:
            end_other_client(self.others.pop(adapter))
        return "ok"

    def cmd_other_connects(self, address, adapter=None):
        """Another program's Device1.Connect of the device through a central
        (the first by default), answered to that program; it ends with its
        answer."""
        path = "/org/bluez/%s/dev_%s" % (adapter or self.names[0], address.replace(":", "_"))
        self.connecting.append(subprocess.Popen(["/usr/bin/python3", "-c", """
import sys, dbus
device = dbus.bus.BusConnection(sys.argv[1]).get_object("org.bluez", sys.argv[2])
try:
    device.Connect(dbus_interface="org.bluez.Device1", timeout=60)
except dbus.exceptions.DBusException as error:
    print(error.get_dbus_name(), flush=True)
""", BUS_ADDRESS, path]))
        return "ok"

    def cmd_timing(self, timing):
        self.timing = {"real": "real", "instant": "instant"}[timing]
        self.write_air()
        return "ok"

    def cmd_interval(self, address, ms):
        self.intervals[address] = int(ms)
        self.write_air()
        return "ok"

    def cmd_link_limit(self, adapter, count, how="refuse"):
        if how not in ("refuse", "fail"):
            raise ValueError("usage: " + commands.BY_WORDS["link-limit"].usage)
        self.link_limits[adapter] = (int(count), how)
        if not int(count):
            del self.link_limits[adapter]
        self.write_air()
        return "ok"

    def first_failures(self, command, count):
        self.connect_failures[command] = "* %s %d" % (command, int(count))
        self.write_air()
        return "ok"

    def share_failing(self, command, one_in, seed=None):
        if one_in == "off":
            self.connect_failures.pop(command, None)
        else:
            self.connect_failures[command] = "* %s %d %d" % (command, int(one_in), int(seed))
        self.write_air()
        return "ok"

    def cmd_fail_connects(self, count):
        return self.first_failures("fail-connects", count)

    def cmd_drop_connects(self, count):
        return self.first_failures("drop-connects", count)

    def cmd_connect_failures(self, one_in, seed=None):
        return self.share_failing("connect-failures", one_in, seed)

    def cmd_connect_drops(self, one_in, seed=None):
        return self.share_failing("connect-drops", one_in, seed)

    def cmd_failed_connects(self):
        with open(air_log(), encoding="utf-8") as log:
            lines = log.read().split("--- btvirt started\n")[-1].splitlines()
        return str(len([line for line in lines if " fails: " in line or " drops at once" in line]))

    def cmd_plug(self, adapter=None):
        return self.plug(adapter)

    def cmd_unplug(self, adapter):
        return self.unplug(adapter)

    def cmd_rfkill(self, adapter, block):
        return self.rfkill(adapter, block == "block")

    def cmd_power(self, adapter, on):
        self.adapter(adapter).Set(ADAPTER, "Powered", dbus.Boolean(on == "on"), dbus_interface=PROPERTIES)
        return "ok"

    def cmd_connected(self, address):
        return json.dumps(self.adapters_with(address, True))

    def cmd_known(self, address):
        return json.dumps(self.adapters_with(address, False))

    def cmd_power_state(self, adapter):
        try:
            return str(self.adapter(adapter).Get(ADAPTER, "PowerState", dbus_interface=PROPERTIES))
        except dbus.exceptions.DBusException:
            return "none"

    def cmd_discovering(self, adapter=None):
        adapter = adapter or self.names[0]
        return json.dumps(bool(self.adapter(adapter).Get(ADAPTER, "Discovering", dbus_interface=PROPERTIES)))

    def cmd_kill(self):
        self.bluetoothd.kill()
        self.bluetoothd.wait()
        return "ok"

    def cmd_freeze(self):
        self.bluetoothd.send_signal(signal.SIGSTOP)
        return "ok"

    def cmd_thaw(self):
        self.bluetoothd.send_signal(signal.SIGCONT)
        return "ok"

    def cmd_restart(self):
        self.start_bluetoothd()
        for application in self.peripherals.values():
            if application.controller not in self.unplugged:  # not one switched off
                self.register(application)
        return "ok"

    def close(self):
        for client in self.others.values():
            end_other_client(client)
        for client in self.connecting:
            if client.poll() is None:
                client.kill()
            client.wait()
        for process in (self.bluetoothd, self.btvirt):
            if process and process.poll() is None:
                process.send_signal(signal.SIGCONT)  # a stopped one must be woken to die
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


def other_client(adapter):
    """A program of its own discovering without a filter: StartDiscovery and
    never SetDiscoveryFilter, as `bluetoothctl scan on` does in 5.66."""
    client = subprocess.Popen(["/usr/bin/python3", "-c", """
import sys, time, dbus
adapter = dbus.bus.BusConnection(%r).get_object("org.bluez", "/org/bluez/" + %r)
# While the kernel's discovery is on its way (another client's start or
# stop) bluetoothd answers "in progress": a person tries again.
for attempt in range(50):
    try:
        adapter.StartDiscovery(dbus_interface="org.bluez.Adapter1")
        break
    except dbus.exceptions.DBusException as error:
        if error.get_dbus_name() != "org.bluez.Error.InProgress" or attempt == 49:
            raise
        time.sleep(0.2)
print("discovering", flush=True)
sys.stdin.read()
""" % (BUS_ADDRESS, adapter)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if client.stdout.readline().strip() != "discovering":
        raise RuntimeError("the other program did not start discovering")
    return client


def end_other_client(client):
    """bluetoothd ends its discovery when its connection goes."""
    client.stdin.close()
    client.wait(30)


def stop_leftover(*names):
    """Terminates every process of these names, and waits until they are gone:
    inside the VM only these harnesses start them."""
    stopped = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/comm" % pid, encoding="utf-8") as comm:
                if comm.read().strip() in names:
                    os.kill(int(pid), signal.SIGTERM)
                    stopped.append(pid)
        except OSError:
            pass
    wait_for(lambda: not any(running(pid) for pid in stopped), "leftover %s to exit" % (names,))


def running(pid):
    """Whether the process still runs: one that exited may wait as a zombie for an init that never reaps it."""
    try:
        with open("/proc/%s/stat" % pid, encoding="utf-8") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def controllers():
    return sorted(os.listdir("/sys/class/bluetooth")) if os.path.isdir("/sys/class/bluetooth") else []


def log_stamped(stream):
    """bluetoothd's log lines, each with the time of day it came (bluetoothd -n gives none).

    A large pipe, read in large pieces: bluetoothd must never wait on its log.
    """
    fcntl.fcntl(stream.fileno(), fcntl.F_SETPIPE_SZ, 1 << 20)
    rest = b""
    with open(os.path.join(SHARE, "bluetoothd.log"), "a", encoding="utf-8") as log:
        while True:
            piece = os.read(stream.fileno(), 1 << 16)
            if not piece:
                break
            now = time.time()
            stamp = time.strftime("%H:%M:%S", time.localtime(now)) + ".%03d " % int(now % 1 * 1000)
            *lines, rest = (rest + piece).split(b"\n")
            log.write("".join(stamp + line.decode("utf-8", "replace") + "\n" for line in lines))
            log.flush()
        if rest:
            log.write(rest.decode("utf-8", "replace") + "\n")


def wait_for(condition, what, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + (what() if callable(what) else what))
        time.sleep(0.05)


def wait_loop(condition, what, seconds=30):
    """Waits while the main loop runs, so that bluetoothd's calls back are answered."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        context.iteration(False)
        time.sleep(0.005)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    centrals = int(sys.argv[1]) if len(sys.argv) > 1 else 2
    peripherals = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    late = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    wrong = commands.missing(RealBluez)
    if wrong:  # the table and this bluetoothd must agree
        raise SystemExit("commands.py and this bluetoothd differ: " + "; ".join(wrong))
    bluez = RealBluez(centrals, peripherals, late)
    loop = GLib.MainLoop()

    def on_line(channel, _condition):
        line = channel.readline()
        words = line.split()
        if not line or (words and words[0] == "quit"):
            loop.quit()
            return False
        if words:
            try:
                answer = commands.dispatch(bluez, words)
            except Exception as error:  # pylint: disable=broad-except
                answer = "error " + " ".join(str(error).split())
            sys.stdout.write(answer + "\n")
            sys.stdout.flush()
        return True

    try:
        print("ready " + BUS_ADDRESS, flush=True)
        GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_line)
        loop.run()
    finally:
        bluez.close()


if __name__ == "__main__":
    main()
