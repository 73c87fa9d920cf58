"""The bluetoothds of the fault run (fault_run.py) and the faults it gives
them, in the command table's words (commands.py) for either: the simulated
bluetoothd (bluez_harness.py, in this process, on a private bus) and Debian's
in the test VM (real_bluez.py, a process of its own).

FAULTS lists every fault by the table's command that starts it, with the
bluetoothds that take it and what it acts on; `FaultDriver` starts and undoes
them. A fault both bluetoothds can do is a row here and a command each of
their harnesses implements.
"""
import json
import os
import subprocess
from collections import namedtuple

import dbus
from bluez import commands
from bluez.bluez_harness import Harness

HERE = os.path.dirname(os.path.abspath(__file__))
BOTH, SIMULATED, REAL = commands.BOTH, commands.SIMULATED, commands.REAL

# What bluetoothd answers a Connect it gives up on, as seen in the VM.
REFUSALS = [
    "org.bluez.Error.Failed le-connection-abort-by-local",
    "org.bluez.Error.Failed Input/output error",
    "org.bluez.Error.Failed br-connection-canceled",
    "org.bluez.Error.Failed Operation already in progress",
]

# What a fault acts on: one fault at a time on each (a device's writes apart
# from its radio); "bluetoothd" faults wait for none and hold up the others.
Fault = namedtuple("Fault", "kind where scope doc")
FAULTS = [
    Fault("kill", BOTH, "bluetoothd", "bluetoothd killed, started again after a while"),
    Fault("freeze", BOTH, "bluetoothd", "bluetoothd stopped (SIGSTOP), at most 5 s"),
    Fault("delay", SIMULATED, "bluetoothd", "every answer late"),
    Fault("power", BOTH, "adapter", "an adapter switched off"),
    Fault("rfkill", BOTH, "adapter", "an adapter blocked, as airplane mode does"),
    Fault("remove-adapter", SIMULATED, "adapter", "an adapter gone with its devices"),
    Fault("unplug", REAL, "adapter", "a dongle pulled out with its links up, plugged in again"),
    Fault("link-limit", BOTH, "adapter", "the adapter's controller takes one or two links"),
    Fault("other-discovers", BOTH, "adapter", "another program scans through the adapter"),
    Fault("refuse-connect", SIMULATED, "radio", "bluetoothd refuses the device's connects"),
    Fault("advertise", SIMULATED, "radio", "the device stops advertising, still in reach"),
    Fault("absent", BOTH, "radio", "the device walks away"),
    Fault("switch-off", REAL, "radio", "the device loses power (supervision timeout), gets it back"),
    Fault("slow-writes", BOTH, "writes", "writes answered late, for 10 s"),
    Fault("refuse-writes", BOTH, "writes", "writes refused"),
    Fault("forget", SIMULATED, None, "an adapter forgets a device it only heard"),
    Fault("drop", SIMULATED, None, "the device's link goes down"),
    Fault("connect-drops", REAL, "air", "one link in two or three drops as it is made"),
    Fault("connect-failures", REAL, "air", "one attempt in two or three fails to be established"),
]


def pick(draw, items):
    """The item of `items` that a draw in [0, 1) stands for."""
    return min(int(draw * len(items)), len(items) - 1)


class Device:
    def __init__(self, address, name, hears):
        self.address = address
        self.name = name
        self.hears = hears  # the adapters that hear it
        self.advertising = True
        self.rssi = -50


class SimulatedBluetoothd:
    """The simulated bluetoothd, driven through its harness's commands.

    Its air is this run's: `tick` sends each advertising device's report to
    every discovering adapter that hears it, and makes the device object
    anew that bluetoothd forgot."""
    KIND = SIMULATED
    patience = 1.0  # how much slower than here things may take

    def __init__(self, rng):
        self.rng = rng
        self.harness = Harness()
        self.address = self.harness.address
        self.ask("add-adapter hci1")
        self.centrals = ["hci0", "hci1"]
        self.devices = [Device("C4:7F:51:0A:20:%02X" % (i + 1), "Kavrel F%02d" % (i + 1),
                               {"hci0", "hci1"} if i < 3 else {"hci0"}) for i in range(6)]

    def ask(self, line):
        return commands.dispatch(self.harness, line.split())

    def on(self, adapter, line):
        """A command for the device as that adapter knows it."""
        return self.ask(f"on {adapter} {line}")

    def everywhere(self, address, line):
        """A command for the device on every adapter that knows it."""
        for adapter in json.loads(self.ask("known " + address)):
            self.on(adapter, line)

    def came_back(self, present):
        """bluetoothd started again, with hci0 and no devices: the adapters
        there were before, switched on."""
        for adapter in present:
            if adapter != "hci0":
                self.ask("add-adapter " + adapter)
        if "hci0" not in present:
            self.ask("remove-adapter hci0")

    def objects(self):
        return self.harness.root.GetManagedObjects(dbus_interface="org.freedesktop.DBus.ObjectManager")

    def tick(self, discovering):
        root = self.harness.root
        objects = self.objects()
        for adapter in discovering:
            properties = objects.get(dbus.ObjectPath("/org/bluez/" + adapter), {}).get("org.bluez.Adapter1", {})
            if not properties.get("Discovering"):
                continue
            for device in self.devices:
                if not device.advertising or adapter not in device.hears:
                    continue
                path = "/org/bluez/%s/dev_%s" % (adapter, device.address.replace(":", "_"))
                if dbus.ObjectPath(path) not in objects:
                    self.ask(f"device-on {adapter} {device.address} {device.name}")
                    # Its advertisements are this run's to send.
                    self.on(adapter, f"advertise {device.address} off")
                device.rssi = -50 - self.rng.randrange(0, 30) if device.rssi > -60 else -45
                # Through the controller's duplicate filter: reported once per
                # scan enable, as by most controllers.
                root.Advertise(dbus.ObjectPath(path), dbus.Int16(device.rssi), dbus_interface="org.kavrel.Sim")

    def busiest_calls(self, since):
        """The call to bluetoothd made most often in one second since `since`
        (a time.time()), but the run's own."""
        mock = "org.freedesktop.DBus.Mock"
        own = {"UpdateProperties", "AddDevice", "AddAdapter", "RemoveAdapterWithDevices", "GetManagedObjects",
               "Set", "Power", "Block", "RemoveDevice", "Drop"}
        busiest = (0, "")
        for path in self.objects():
            try:
                calls = self.harness.object(path).GetCalls(dbus_interface=mock)
            except dbus.exceptions.DBusException:
                continue
            per_second = {}
            for stamp, method, _ in calls:
                if stamp >= int(since) + 1 and method not in own:
                    key = (int(stamp), str(method))
                    per_second[key] = per_second.get(key, 0) + 1
            for (_, method), count in per_second.items():
                busiest = max(busiest, (count, f"{method} on {path}"))
        return busiest

    def close(self):
        self.harness.close()


class RealBluetoothd:
    """Debian's bluetoothd in the test VM, as on an operator's desk: four
    displays that advertise on their own, all heard by hci0 and the first
    two, more faintly, by a second adapter."""
    KIND = REAL
    patience = 3.0  # an emulated machine

    def __init__(self, _rng):
        script = os.path.join(HERE, "real_bluez.py")
        self.process = subprocess.Popen(["/usr/bin/python3", script, "2", "4"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        ready, self.address = self.process.stdout.readline().split()
        if ready != "ready":
            raise RuntimeError("the real bluetoothd did not come up")
        self.centrals = json.loads(self.ask("centrals"))
        near, far = self.centrals
        self.devices = []
        for i in range(4):
            # Registered once and never renewed, as a real display advertises:
            # btvirt reports it once per scan enable.
            name = f"Kavrel F{i + 1:02d}"
            address = self.ask("peripheral " + name)
            self.ask(f"rssi-on {near} {address} {-45 - 5 * i}")
            self.ask(f"rssi-on {far} {address} " + ("-75" if i < 2 else "silent"))
            self.devices.append(Device(address, name, {near, far} if i < 2 else {near}))

    def ask(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().strip()
        if not answer or answer.startswith("error"):
            raise RuntimeError(f"{line}: {answer or 'the real bluetoothd harness has gone'}")
        return answer

    def on(self, _adapter, line):
        return self.ask(line)  # a display is one radio, whichever adapter hears it

    def everywhere(self, _address, line):
        return self.ask(line)

    def came_back(self, _present):
        pass  # the harness brings up the adapters plugged in, and the displays' registrations

    def tick(self, _discovering):
        pass  # the displays advertise on their own

    def busiest_calls(self, _since):
        return None  # the real bluetoothd keeps no log of its calls

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.write("quit\n")
            self.process.stdin.close()
            self.process.wait(30)


class FaultDriver:
    """A bluetoothd and the faults of FAULTS that it can do, started and
    undone on the run's schedule."""

    def __init__(self, real, rng):
        self.bluetoothd = RealBluetoothd(rng) if real else SimulatedBluetoothd(rng)
        self.kinds = [fault.kind for fault in FAULTS if fault.where in (BOTH, self.bluetoothd.KIND)]
        self.scopes = {fault.kind: fault.scope for fault in FAULTS}
        self.address = self.bluetoothd.address
        self.patience = self.bluetoothd.patience
        self.devices = self.bluetoothd.devices
        self.adapters = list(self.bluetoothd.centrals)
        self.present = set(self.adapters)  # plugged in
        self.powered = set(self.adapters)  # neither switched off nor blocked
        self.busy = set()  # (scope, target) of the faults under way
        self.frozen = False
        self.dead = False

    def reachable(self):
        return not self.frozen and not self.dead

    def links(self):
        """Address -> the adapter through which bluetoothd has it connected."""
        up = {}
        for device in self.devices:
            adapters = json.loads(self.bluetoothd.ask("connected " + device.address))
            if adapters:
                up[device.address] = adapters[0]
        return up

    def writes(self, address, adapter):
        return len(json.loads(self.bluetoothd.on(adapter, "writes " + address)))

    def tick(self):
        if self.reachable():
            self.bluetoothd.tick(sorted(self.present & self.powered))

    def busiest_calls(self, since):
        return self.bluetoothd.busiest_calls(since)

    def settled(self):
        """Every fault undone: the devices advertise again."""
        for device in self.devices:
            device.advertising = True

    def fault(self, kind, device, adapter, length, extra):
        """Starts a fault: (what, seconds, undo), or None if it cannot be had
        now. `extra`, in [0, 1), chooses what else the fault needs."""
        scope = self.scopes[kind]
        target = {"adapter": adapter, "radio": device.address, "writes": device.address, "air": kind}.get(scope)
        if (scope, target) in self.busy or (scope == "adapter" and adapter not in self.present):
            return None
        started = getattr(self, "start_" + kind.replace("-", "_"))(device, adapter, length, extra)
        if started is None:
            return None
        what, seconds, undo = started
        if undo is None or scope is None:
            return what, seconds, undo
        key = (scope, target)
        self.busy.add(key)

        def undone():
            self.busy.discard(key)
            undo()
        undone.comes_back = scope == "bluetoothd"
        return what, seconds, undone

    @staticmethod
    def comes_back(action):
        return getattr(action, "comes_back", False)

    def ask(self, line):
        return self.bluetoothd.ask(line)

    # ---- The faults, one method each: start_<kind> ------------------------

    def start_kill(self, _device, _adapter, length, _extra):
        self.ask("kill")
        self.dead = True

        def restart():
            self.ask("restart")
            self.dead = False
            self.powered |= self.present  # bluetoothd switches on what it finds
            self.bluetoothd.came_back(sorted(self.present))
        return f"kill bluetoothd; back after {length:.1f} s", length, restart

    def start_freeze(self, _device, _adapter, length, _extra):
        self.ask("freeze")
        self.frozen = True

        def thaw():
            self.ask("thaw")
            self.frozen = False
        return f"stop bluetoothd (SIGSTOP) for {min(length, 5.0):.1f} s", min(length, 5.0), thaw

    def start_delay(self, _device, _adapter, length, extra):
        pause = 0.1 + 0.9 * extra
        self.ask(f"delay {pause:.2f}")
        return f"every answer {pause:.2f} s late for {length:.1f} s", length, lambda: self.ask("delay 0")

    def start_power(self, _device, adapter, length, _extra):
        self.ask(f"power {adapter} off")
        self.powered.discard(adapter)

        def on():
            self.ask(f"power {adapter} on")
            self.powered.add(adapter)
        return f"{adapter} switched off for {length:.1f} s", length, on

    def start_rfkill(self, _device, adapter, length, _extra):
        self.ask(f"rfkill {adapter} block")
        self.powered.discard(adapter)

        def unblock():
            self.ask(f"rfkill {adapter} unblock")
            self.powered.add(adapter)
        return f"{adapter} blocked for {length:.1f} s", length, unblock

    def start_remove_adapter(self, _device, adapter, length, extra):
        if len(self.present) == 1 and extra >= 0.5:
            return None  # the last one now and then
        self.ask("remove-adapter " + adapter)
        self.present.discard(adapter)

        def plug():
            self.ask("add-adapter " + adapter)
            self.present.add(adapter)
            self.powered.add(adapter)
        return f"{adapter} removed for {length:.1f} s", length, plug

    def start_unplug(self, _device, adapter, length, extra):
        if len(self.present) == 1 and extra >= 0.5:
            return None
        self.ask("unplug " + adapter)
        self.present.discard(adapter)
        index = self.adapters.index(adapter)

        def plug():
            # The kernel may give it another name; the displays it heard are
            # heard by that one.
            name = self.ask("plug " + adapter)
            self.adapters[index] = name
            for device in self.devices:
                if adapter in device.hears:
                    device.hears = (device.hears - {adapter}) | {name}
            self.present.add(name)
            self.powered.add(name)
        return f"{adapter} pulled out for {length:.1f} s", length, plug

    def start_link_limit(self, _device, adapter, length, extra):
        limit = 1 + int(2 * extra)
        self.ask(f"link-limit {adapter} {limit}")
        return (f"{adapter} takes {limit} link{'s' if limit > 1 else ''} at most for {length:.1f} s", length,
                lambda: self.ask(f"link-limit {adapter} 0"))

    def start_other_discovers(self, _device, adapter, length, _extra):
        if adapter not in self.powered:
            return None
        self.ask(f"other-discovers {adapter} on")
        return (f"another program scans through {adapter} for {length:.1f} s", length,
                lambda: self.ask(f"other-discovers {adapter} off"))

    def start_refuse_connect(self, device, _adapter, length, extra):
        reason = REFUSALS[pick(extra, REFUSALS)]
        self.bluetoothd.everywhere(device.address, f"refuse-connect {device.address} {reason}")
        return (f"connects of {device.address} refused with {reason} for {length:.1f} s", length,
                lambda: self.bluetoothd.everywhere(device.address, "refuse-connect " + device.address))

    def start_advertise(self, device, _adapter, length, _extra):
        device.advertising = False  # the air's: the run sends its reports

        def again():
            device.advertising = True
        return f"{device.address} stops advertising for {length:.1f} s", length, again

    def start_absent(self, device, _adapter, length, _extra):
        device.advertising = False
        self.bluetoothd.everywhere(device.address, "absent " + device.address)

        def back():
            device.advertising = True
            self.bluetoothd.everywhere(device.address, "present " + device.address)
        return f"{device.address} walks away for {length:.1f} s", length, back

    def start_switch_off(self, device, _adapter, length, _extra):
        self.ask("switch-off " + device.address)
        return (f"{device.address} loses power for {length:.1f} s", length,
                lambda: self.ask("switch-on " + device.address))

    def start_slow_writes(self, device, _adapter, length, _extra):
        self.bluetoothd.everywhere(device.address, f"slow-writes {device.address} {length:.1f}")
        return (f"writes to {device.address} answered after {length:.1f} s, for 10 s", 10,
                lambda: self.bluetoothd.everywhere(device.address, f"slow-writes {device.address} 0"))

    def start_refuse_writes(self, device, _adapter, length, _extra):
        self.bluetoothd.everywhere(device.address, "refuse-writes " + device.address)
        return (f"writes to {device.address} refused for {length:.1f} s", length,
                lambda: self.bluetoothd.everywhere(device.address, "accept-writes " + device.address))

    def start_forget(self, device, adapter, _length, _extra):
        # bluetoothd keeps a device while it is connected.
        if adapter in json.loads(self.ask("known " + device.address)) and \
                adapter not in json.loads(self.ask("connected " + device.address)):
            self.bluetoothd.on(adapter, "forget " + device.address)
            return f"{adapter} forgets {device.address}", 0, None
        return None

    def start_drop(self, device, _adapter, _length, _extra):
        linked = json.loads(self.ask("connected " + device.address))
        if not linked:
            return None
        self.bluetoothd.on(linked[0], "drop " + device.address)
        return f"{device.address} drops its link", 0, None

    def start_connect_drops(self, _device, _adapter, length, extra):
        one_in = 2 + int(2 * extra)
        self.ask(f"connect-drops {one_in} {int(extra * 1e6)}")
        return (f"one link in {one_in} drops as it is made, for {length:.1f} s", length,
                lambda: self.ask("connect-drops off"))

    def start_connect_failures(self, _device, _adapter, length, extra):
        one_in = 2 + int(2 * extra)
        self.ask(f"connect-failures {one_in} {int(extra * 1e6)}")
        return (f"one connect attempt in {one_in} fails to be established, for {length:.1f} s", length,
                lambda: self.ask("connect-failures off"))

    def close(self):
        if self.frozen:
            self.ask("thaw")
        self.bluetoothd.close()
