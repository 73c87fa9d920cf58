"""The two bluetoothds of the fault run (fault_run.py): the simulated one, on
a private bus, with every fault it can do, and the real one in the test VM
(real_bluez.py), with the faults it can do."""
import json
import os
import signal
import subprocess

import dbus
from bluez.bluez_harness import Harness

HERE = os.path.dirname(os.path.abspath(__file__))

DEVICE = "org.bluez.Device1"
ADAPTER = "org.bluez.Adapter1"
MOCK = "org.freedesktop.DBus.Mock"
SIM = "org.kavrel.Sim"

# What bluetoothd answers a Connect it gives up on, as seen in the VM.
REFUSALS = [
    "org.bluez.Error.Failed le-connection-abort-by-local",
    "org.bluez.Error.Failed Input/output error",
    "org.bluez.Error.Failed br-connection-canceled",
    "org.bluez.Error.Failed Operation already in progress",
]
ATT_REFUSAL = "org.bluez.Error.Failed Operation failed with ATT error: 0x80"

# The run's own calls, as it plays the radio.
DRIVER_CALLS = {"UpdateProperties", "AddDevice", "AddAdapter", "RemoveAdapterWithDevices", "GetManagedObjects",
                "Set", "Power", "RemoveDevice", "Drop"}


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


class SimulatedBluez:
    """The simulated bluetoothd, on a private bus: every fault it can do."""
    kinds = ["kill", "freeze", "power", "remove-adapter", "refuse", "hang-writes", "refuse-writes",
             "delay", "silent", "forget", "walk-away", "drop"]
    patience = 1.0  # how much slower than here things may take

    def __init__(self, rng):
        self.rng = rng
        self.harness = Harness()
        self.harness.add_adapter("hci1")
        self.address = self.harness.address
        self.adapters = {"hci0": True, "hci1": True}  # present: powered
        self.devices = [Device("C4:7F:51:0A:20:%02X" % (i + 1), "Kavrel F%02d" % (i + 1),
                               {"hci0", "hci1"} if i < 3 else {"hci0"}) for i in range(6)]
        self.frozen = False
        self.dead = False

    @property
    def root(self):
        return self.harness.root

    def reachable(self):
        return not self.frozen and not self.dead

    def device_path(self, adapter, device):
        return "/org/bluez/%s/dev_%s" % (adapter, device.address.replace(":", "_"))

    def objects(self):
        return self.root.GetManagedObjects(dbus_interface="org.freedesktop.DBus.ObjectManager")

    def links(self):
        """Address -> device path of each device bluetoothd has connected."""
        up = {}
        for path, interfaces in self.objects().items():
            device = interfaces.get(DEVICE)
            if device and bool(device.get("Connected")):
                up[str(device["Address"])] = str(path)
        return up

    def writes(self, path):
        return len(self.harness.object(path + "/service0010/char0011").GetMethodCalls(
            "WriteValue", dbus_interface=MOCK))

    def tick(self):
        """Each advertising device heard by each adapter that discovers;
        bluetoothd makes a device object anew for one it had forgotten."""
        if not self.reachable():
            return
        objects = self.objects()
        for adapter in [a for a, powered in self.adapters.items() if powered]:
            properties = objects.get(dbus.ObjectPath("/org/bluez/" + adapter), {}).get(ADAPTER, {})
            if not properties.get("Discovering"):
                continue
            for device in self.devices:
                if not device.advertising or adapter not in device.hears:
                    continue
                path = self.device_path(adapter, device)
                if dbus.ObjectPath(path) not in objects:
                    self.harness.add_device(device.address, device.name, "kavrel", adapter)
                    # Its advertisements are this run's to send.
                    self.root.Set(dbus.ObjectPath(path), "advertising", False, dbus_interface=SIM)
                device.rssi = -50 - self.rng.randrange(0, 30) if device.rssi > -60 else -45
                # Through the controller's duplicate filter: reported once per
                # scan enable, as by most controllers.
                self.root.Advertise(dbus.ObjectPath(path), dbus.Int16(device.rssi), dbus_interface=SIM)

    def busiest_calls(self, since):
        """The call to bluetoothd made most often in one second since `since` (a time.time())."""
        busiest = (0, "")
        for path in self.objects():
            try:
                calls = self.harness.object(path).GetCalls(dbus_interface=MOCK)
            except dbus.exceptions.DBusException:
                continue
            per_second = {}
            for stamp, method, _ in calls:
                if stamp >= int(since) + 1 and method not in DRIVER_CALLS:
                    key = (int(stamp), str(method))
                    per_second[key] = per_second.get(key, 0) + 1
            for (_, method), count in per_second.items():
                busiest = max(busiest, (count, f"{method} on {path}"))
        return busiest

    def fault(self, kind, device, adapter, length, extra):
        """Starts a fault: (what, seconds, undo), or None if it cannot be had
        now. `extra`, in [0, 1), chooses what else the fault needs."""
        if kind == "kill":
            self.harness.mock.kill()
            self.harness.mock.wait()
            self.dead = True
            return f"kill bluetoothd; back after {length:.1f} s", length, self.restart
        if kind == "freeze":
            self.harness.mock.send_signal(signal.SIGSTOP)
            self.frozen = True
            return f"stop bluetoothd (SIGSTOP) for {min(length, 5.0):.1f} s", min(length, 5.0), self.thaw
        if kind == "power" and adapter in self.adapters:
            self.set_power(adapter, False)
            return f"{adapter} switched off for {length:.1f} s", length, lambda: self.set_power(adapter, True)
        if kind == "remove-adapter" and adapter in self.adapters and (len(self.adapters) > 1 or extra < 0.5):
            self.root.RemoveAdapterWithDevices(adapter, dbus_interface="org.bluez.Mock")
            del self.adapters[adapter]
            return f"{adapter} removed for {length:.1f} s", length, lambda: self.plug(adapter)
        if kind == "refuse":
            reason = REFUSALS[pick(extra, REFUSALS)]
            self.set_everywhere(device, "refusal", reason)
            return (f"connects of {device.address} refused with {reason} for {length:.1f} s", length,
                    lambda: self.set_everywhere(device, "refusal", ""))
        if kind == "hang-writes":
            self.set_everywhere(device, "write_delay", length, characteristic=True)
            return (f"writes to {device.address} answered after {length:.1f} s, for 10 s", 10,
                    lambda: self.set_everywhere(device, "write_delay", 0.0, characteristic=True))
        if kind == "refuse-writes":
            self.set_everywhere(device, "write_failure", ATT_REFUSAL, characteristic=True, device_too=False)
            return (f"writes to {device.address} refused for {length:.1f} s", length,
                    lambda: self.set_everywhere(device, "write_failure", "", characteristic=True, device_too=False))
        if kind == "delay":
            pause = 0.1 + 0.9 * extra
            self.root.Set(dbus.ObjectPath("/"), "delay", dbus.Double(pause), dbus_interface=SIM)
            return (f"every answer {pause:.2f} s late for {length:.1f} s", length,
                    lambda: self.root.Set(dbus.ObjectPath("/"), "delay", dbus.Double(0.0), dbus_interface=SIM))
        if kind == "silent":
            device.advertising = False
            return (f"{device.address} stops advertising for {length:.1f} s", length,
                    lambda: setattr(device, "advertising", True))
        if kind == "forget":
            path = self.device_path(adapter, device)
            # bluetoothd keeps a device while it is connected.
            if adapter in self.adapters and self.links().get(device.address) != path and \
                    dbus.ObjectPath(path) in self.objects():
                self.root.RemoveDevice(dbus.ObjectPath(path), dbus_interface=SIM)
                return f"{adapter} forgets {device.address}", 0, None
        if kind == "walk-away":
            device.advertising = False
            self.set_everywhere(device, "absent", True)

            def back():
                device.advertising = True
                self.set_everywhere(device, "absent", False)
            return f"{device.address} walks away for {length:.1f} s", length, back
        if kind == "drop":
            path = self.links().get(device.address)
            if path is not None:
                self.root.Drop(dbus.ObjectPath(path), dbus_interface=SIM)
                return f"{device.address} drops its link", 0, None
        return None

    def set_everywhere(self, device, key, value, characteristic=False, device_too=True):
        """A behaviour of the device on every adapter that has it."""
        if not self.reachable():
            return
        objects = self.objects()
        for adapter in self.adapters:
            path = self.device_path(adapter, device)
            targets = [path] if device_too else []
            if characteristic:
                targets.append(path + "/service0010/char0011")
            for target in targets:
                if dbus.ObjectPath(target) in objects:
                    self.root.Set(dbus.ObjectPath(target), key, value, dbus_interface=SIM)

    def set_power(self, adapter, on):
        if adapter in self.adapters:
            self.adapters[adapter] = on
            if self.reachable():
                self.root.Power(dbus.ObjectPath("/org/bluez/" + adapter), on, dbus_interface=SIM)

    def plug(self, adapter):
        if adapter not in self.adapters:
            self.adapters[adapter] = True
            if self.reachable():
                self.harness.add_adapter(adapter)

    def restart(self):
        self.harness.start_mock()  # with hci0 only, switched on, and no devices
        self.dead = False
        for adapter in self.adapters:
            self.adapters[adapter] = True
            if adapter != "hci0":
                self.harness.add_adapter(adapter)
        if "hci0" not in self.adapters:
            self.root.RemoveAdapterWithDevices("hci0", dbus_interface="org.bluez.Mock")

    def thaw(self):
        self.harness.mock.send_signal(signal.SIGCONT)
        self.frozen = False

    def comes_back(self, action):
        return action in (self.restart, self.thaw)

    def close(self):
        if self.frozen:
            self.harness.mock.send_signal(signal.SIGCONT)
        self.harness.close()


class RealBluez:
    """Debian's bluetoothd in the test VM, with its peripherals on emulated
    controllers (real_bluez.py): the faults it can do for real."""
    kinds = ["kill", "freeze", "power", "walk-away", "hang-writes", "refuse-writes"]
    patience = 3.0  # an emulated machine

    def __init__(self, rng):
        self.rng = rng
        script = os.path.join(HERE, "real_bluez.py")
        self.process = subprocess.Popen(["/usr/bin/python3", script, "2", "2"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        ready, self.address = self.process.stdout.readline().split()
        if ready != "ready":
            raise RuntimeError("the real bluetoothd did not come up")
        self.adapters = {name: True for name in json.loads(self.ask("centrals"))}
        self.devices = []
        for i in range(2):
            # Registered once and never renewed, as a real display advertises:
            # btvirt reports it once per scan enable.
            address = self.ask(f"peripheral Kavrel F{i + 1:02d}")
            self.devices.append(Device(address, f"Kavrel F{i + 1:02d}", set(self.adapters)))
        self.frozen = False
        self.dead = False

    def ask(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().strip()
        if answer.startswith("error"):
            raise RuntimeError(f"{line}: {answer}")
        return answer

    def reachable(self):
        return not self.frozen and not self.dead

    def links(self):
        up = {}
        for device in self.devices:
            adapters = json.loads(self.ask("connected " + device.address))
            if adapters:
                up[device.address] = device.address
        return up

    def writes(self, address):
        return len(json.loads(self.ask("writes " + address)))

    def tick(self):
        pass  # the peripherals advertise on their own

    def busiest_calls(self, since):
        return None  # the real bluetoothd keeps no log of its calls

    def fault(self, kind, device, adapter, length, _extra):
        if kind == "kill":
            self.ask("kill")
            self.dead = True
            return f"kill bluetoothd; back after {length:.1f} s", length, self.restart
        if kind == "freeze":
            self.ask("freeze")
            self.frozen = True
            return f"stop bluetoothd (SIGSTOP) for {min(length, 5.0):.1f} s", min(length, 5.0), self.thaw
        if kind == "power" and self.adapters[adapter]:
            self.ask(f"power {adapter} off")
            self.adapters[adapter] = False

            def on():
                self.ask(f"power {adapter} on")
                self.adapters[adapter] = True
            return f"{adapter} switched off for {length:.1f} s", length, on
        if kind == "walk-away" and device.advertising:
            self.ask(f"absent {device.address}")
            device.advertising = False

            def back():
                self.ask(f"present {device.address}")
                device.advertising = True
            return f"{device.address} stops advertising for {length:.1f} s", length, back
        if kind == "hang-writes":
            self.ask(f"slow-writes {device.address} {length:.1f}")
            return (f"writes to {device.address} answered after {length:.1f} s, for 10 s", 10,
                    lambda: self.ask(f"slow-writes {device.address} 0"))
        if kind == "refuse-writes":
            self.ask(f"refuse-writes {device.address}")
            return (f"writes to {device.address} refused for {length:.1f} s", length,
                    lambda: self.ask(f"accept-writes {device.address}"))
        return None

    def restart(self):
        self.ask("restart")
        self.dead = False
        for adapter in self.adapters:
            self.adapters[adapter] = True

    def thaw(self):
        self.ask("thaw")
        self.frozen = False

    def comes_back(self, action):
        return action in (self.restart, self.thaw)

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.write("quit\n")
            self.process.stdin.close()
            self.process.wait(30)
