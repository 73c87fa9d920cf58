#!/usr/bin/python3
"""Faults in any order: the real application, on a virtual display, driven as
an operator drives it, against a simulated bluetoothd that misbehaves on a
seeded random schedule.

Phases of random faults and operator actions alternate with settled points,
where every fault is undone and, once things settle, the run checks:
- every connection row is green exactly when bluetoothd has that device
  connected on some adapter, its circle has the colour of its word, and no
  device is in two rows;
- a test print reaches every connected device: no write waits for good;
- the application idles (CPU over a quiet stretch, calls to bluetoothd);
- its console lines are all known ones, and proportionate to the events.
At the end: resident memory within a few MB of where it stood after the
first minute; exit status 0; no link left up.

The window is read and clicked through what a screen reader gets of it
(AT-SPI); the display, session bus and accessibility come from
fault_run.sh. A failure prints the seed and the schedule that led to it.

usage: fault_run.py BINARY WORK-DIR SEED SECONDS
"""
import heapq
import os
import random
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "platform", "radio"))
import dbus  # noqa: E402  pylint: disable=wrong-import-position
from atspi_window import find_application, read  # noqa: E402  pylint: disable=wrong-import-position
from bluez_harness import Harness  # noqa: E402  pylint: disable=wrong-import-position

DEVICE = "org.bluez.Device1"
ADAPTER = "org.bluez.Adapter1"
MOCK = "org.freedesktop.DBus.Mock"
SIM = "org.kavrel.Sim"
PROPERTIES = "org.freedesktop.DBus.Properties"

# What bluetoothd answers a Connect it gives up on, as seen in the VM.
REFUSALS = [
    "org.bluez.Error.Failed le-connection-abort-by-local",
    "org.bluez.Error.Failed Input/output error",
    "org.bluez.Error.Failed br-connection-canceled",
    "org.bluez.Error.Failed Operation already in progress",
]
ATT_REFUSAL = "org.bluez.Error.Failed Operation failed with ATT error: 0x80"

# Every line the application prints, as the operator may see it here.
KNOWN_LINES = [re.compile(p) for p in (
    r"BLE service: Bluetooth radio",
    r"QStandardPaths: .*",
    r"\* request connect : Kavrel F0\d",
    r"##### connect all (start|end) #####",
    r"##### disconnected event : Kavrel F0\d #####",
    r"\* startPowerOffTimer : .*",
    r"Connection list changed during disconnect-all; the remaining devices stay connected",
    r"Bluetooth: scanning (started on hci\d|stopped)",
    r"Bluetooth: scanning (not started|on hci\d failed): .*",
    r"Bluetooth: adapter hci\d (added|removed|is switched on|is switched off)",
    r"Bluetooth: no Bluetooth adapter found; requests fail until one is plugged in",
    r"Bluetooth: discovery on hci\d (did not start|stopped without being asked); starting it again",
    r"Bluetooth: the Bluetooth service \(bluetoothd\) (is running|has gone; every link has ended"
    r"|does not answer; requests fail until it does|is not running \(.*\); requests fail until it runs)",
    r"Bluetooth: connection to [0-9A-F:]{17} failed: .*",
    r"Bluetooth: [0-9A-F:]{17} is still disconnecting; connect it again afterwards",
    r"Bluetooth: write to [0-9A-F:]{17} failed: .*",
    r"Bluetooth: write to [0-9A-F:]{17}: no answer within \d+ s; the next write waits for it",
    r"Bluetooth: \d+ write\(s\) to [0-9A-F:]{17} dropped: .*",
    r"Bluetooth: enabling indications on [0-9A-F:]{17} failed: .*",
    r"Bluetooth: (write|enable indications) [0-9A-F:]{17} failed: .*",
)]

# The run's own calls, as it plays the radio.
DRIVER_CALLS = {"UpdateProperties", "AddDevice", "AddAdapter", "RemoveAdapterWithDevices", "GetManagedObjects",
                "Set", "Power", "RemoveDevice", "Drop"}

COLOURS = {"연결됨": "green", "미연결됨": "orange", "종료됨": "red"}
ROW = re.compile(r"^(?P<name>.*), (?P<address>[0-9A-F:]{17}) \((?P<word>연결됨|미연결됨|종료됨)\)$")

SETTLE_LIMIT = 60.0  # a connect's 20 s, connect-all's passes and a disconnect's 5 s fit well within
IDLE_SECONDS = 5.0
IDLE_CPU = 0.02
CALLS_PER_SECOND = 4
# While faults come and go: retries back off, so nothing floods bluetoothd.
FAULT_CALLS_PER_SECOND = 20
# A disconnect-all pass: a second's pause before each device, then its disconnect.
DISCONNECT_ALL_SECONDS = 6 * 1.0 + 6
MEMORY_GROWTH_KB = 5 * 1024


class Failure(Exception):
    pass


class Device:
    def __init__(self, index):
        self.address = "C4:7F:51:0A:20:%02X" % (index + 1)
        self.name = "Kavrel F%02d" % (index + 1)
        self.hears = {"hci0", "hci1"} if index < 3 else {"hci0"}
        self.advertising = True
        self.rssi = -50 - 4 * index


class Run:
    def __init__(self, binary, work, seed, seconds):
        self.binary, self.work, self.seed, self.seconds = binary, work, seed, seconds
        self.rng = random.Random(seed)
        self.devices = [Device(i) for i in range(6)]
        self.adapters = {"hci0": True, "hci1": True}  # present: powered
        self.frozen = False
        self.dead = False
        self.undo = []  # heap of (time, sequence, description, action)
        self.sequence = 0
        self.schedule = []
        self.counts = {"faults": 0, "actions": 0, "checks": 0}
        self.start = time.monotonic()
        self.harness = Harness()
        self.add_adapter("hci1")
        self.log_path = os.path.join(work, "app.log")
        self.log = open(self.log_path, "w", encoding="utf-8")
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.harness.address, QT_QPA_PLATFORM="xcb")
        env.pop("KAVREL_BLE", None)
        self.app = subprocess.Popen([binary], env=env, stdout=self.log, stderr=subprocess.STDOUT)
        self.accessible = find_application("kavrel-connect")
        self.lines_seen = 0
        self.last_disconnect_all = 0.0
        self.baseline_kb = None
        self.peak_kb = 0

    # ---- bluetoothd -------------------------------------------------------

    @property
    def root(self):
        return self.harness.root

    def reachable(self):
        return not self.frozen and not self.dead

    def add_adapter(self, name):
        self.harness.add_adapter(name)

    def device_path(self, adapter, device):
        return "/org/bluez/%s/dev_%s" % (adapter, device.address.replace(":", "_"))

    def objects(self):
        return self.root.GetManagedObjects(dbus_interface="org.freedesktop.DBus.ObjectManager")

    def links(self, objects=None):
        """Address -> device path of each device bluetoothd has connected."""
        objects = objects if objects is not None else self.objects()
        up = {}
        for path, interfaces in objects.items():
            device = interfaces.get(DEVICE)
            if device and bool(device.get("Connected")):
                up[str(device["Address"])] = str(path)
        return up

    def advertise(self):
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
                # bluetoothd signals an RSSI only when it moves by enough.
                device.rssi = -50 - self.rng.randrange(0, 30) if device.rssi > -60 else -45
                self.harness.object(path).UpdateProperties(DEVICE, {"RSSI": dbus.Int16(device.rssi)},
                                                           dbus_interface=MOCK)

    # ---- The faults -------------------------------------------------------

    def later(self, seconds, description, action):
        self.sequence += 1
        heapq.heappush(self.undo, (time.monotonic() + seconds, self.sequence, description, action))

    def fault(self):
        if not self.reachable():
            return  # one fault of the daemon at a time; the others wait for it
        device = self.rng.choice(self.devices)
        adapter = self.rng.choice(sorted(self.adapters))
        kinds = ["kill", "freeze", "power", "remove-adapter", "refuse", "hang-writes", "refuse-writes",
                 "delay", "silent", "forget", "walk-away", "drop"]
        kind = self.rng.choice(kinds)
        length = self.rng.uniform(0.5, 8.0)
        self.counts["faults"] += 1
        if kind == "kill":
            self.note(f"kill bluetoothd; back after {length:.1f} s")
            self.harness.mock.kill()
            self.harness.mock.wait()
            self.dead = True
            self.later(length, "bluetoothd started again", self.restart)
        elif kind == "freeze":
            length = min(length, 5.0)
            self.note(f"stop bluetoothd (SIGSTOP) for {length:.1f} s")
            self.harness.mock.send_signal(signal.SIGSTOP)
            self.frozen = True
            self.later(length, "bluetoothd continues", self.thaw)
        elif kind == "power":
            if adapter not in self.adapters:
                return
            self.note(f"{adapter} switched off for {length:.1f} s")
            self.set_power(adapter, False)
            self.later(length, f"{adapter} switched on", lambda: self.set_power(adapter, True))
        elif kind == "remove-adapter":
            if adapter not in self.adapters or len(self.adapters) == 1 and self.rng.random() < 0.5:
                return
            self.note(f"{adapter} removed for {length:.1f} s")
            self.root.RemoveAdapterWithDevices(adapter, dbus_interface="org.bluez.Mock")
            del self.adapters[adapter]
            self.later(length, f"{adapter} added", lambda: self.plug(adapter))
        elif kind == "refuse":
            reason = self.rng.choice(REFUSALS)
            self.note(f"connects of {device.address} refused with {reason} for {length:.1f} s")
            self.set_everywhere(device, "refusal", reason)
            self.later(length, f"connects of {device.address} accepted",
                       lambda: self.set_everywhere(device, "refusal", ""))
        elif kind == "hang-writes":
            self.note(f"writes to {device.address} answered after {length:.1f} s, for 10 s")
            self.set_everywhere(device, "write_delay", length, characteristic=True)
            self.later(10, f"writes to {device.address} answered at once",
                       lambda: self.set_everywhere(device, "write_delay", 0.0, characteristic=True))
        elif kind == "refuse-writes":
            self.note(f"writes to {device.address} refused for {length:.1f} s")
            self.set_everywhere(device, "write_failure", ATT_REFUSAL, characteristic=True, device_too=False)
            self.later(length, f"writes to {device.address} taken",
                       lambda: self.set_everywhere(device, "write_failure", "", characteristic=True,
                                                   device_too=False))
        elif kind == "delay":
            pause = self.rng.uniform(0.1, 1.0)
            self.note(f"every answer {pause:.2f} s late for {length:.1f} s")
            self.root.Set(dbus.ObjectPath("/"), "delay", dbus.Double(pause), dbus_interface=SIM)
            self.later(length, "answers on time",
                       lambda: self.root.Set(dbus.ObjectPath("/"), "delay", dbus.Double(0.0), dbus_interface=SIM))
        elif kind == "silent":
            self.note(f"{device.address} stops advertising for {length:.1f} s")
            device.advertising = False
            self.later(length, f"{device.address} advertises again", lambda: setattr(device, "advertising", True))
        elif kind == "forget":
            links = self.links()
            path = self.device_path(adapter, device)
            if adapter not in self.adapters or links.get(device.address) == path:
                return  # bluetoothd keeps a device while it is connected
            if dbus.ObjectPath(path) not in self.objects():
                return
            self.note(f"{adapter} forgets {device.address}")
            self.root.RemoveDevice(dbus.ObjectPath(path), dbus_interface=SIM)
        elif kind == "walk-away":
            self.note(f"{device.address} walks away for {length:.1f} s")
            device.advertising = False
            self.set_everywhere(device, "absent", True)

            def back():
                device.advertising = True
                self.set_everywhere(device, "absent", False)
            self.later(length, f"{device.address} is back", back)
        elif kind == "drop":
            path = self.links().get(device.address)
            if path is None:
                return
            self.note(f"{device.address} drops its link")
            self.root.Drop(dbus.ObjectPath(path), dbus_interface=SIM)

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
                self.add_adapter(adapter)

    def restart(self):
        self.harness.start_mock()  # with hci0 only, switched on, and no devices
        self.dead = False
        for adapter in self.adapters:
            self.adapters[adapter] = True
            if adapter != "hci0":
                self.add_adapter(adapter)
        if "hci0" not in self.adapters:
            self.root.RemoveAdapterWithDevices("hci0", dbus_interface="org.bluez.Mock")

    def thaw(self):
        self.harness.mock.send_signal(signal.SIGCONT)
        self.frozen = False

    def run_due(self, everything=False):
        while self.undo and (everything or self.undo[0][0] <= time.monotonic()):
            _, _, description, action = heapq.heappop(self.undo)
            # A daemon that is stopped or gone comes back first.
            if not self.reachable() and action not in (self.restart, self.thaw):
                self.later(0.2, description, action)
                if everything:
                    self.run_due_now_first()
                continue
            self.note(description)
            action()

    def run_due_now_first(self):
        for i, (_, _, description, action) in enumerate(self.undo):
            if action in (self.restart, self.thaw):
                self.undo.pop(i)
                heapq.heapify(self.undo)
                self.note(description)
                action()
                return

    # ---- The operator -----------------------------------------------------

    def window(self):
        tree = read(self.accessible)
        if tree is None:
            raise Failure("the window is not on screen")
        return tree

    def click(self, node):
        subprocess.run(["xdotool", "mousemove", str(node.x), str(node.y), "click", "1"], check=True)

    def rows(self, tree):
        """The connection rows: (address, word, circle node, buttons by name)."""
        found = []
        for node in tree.walk():
            circle = next((c for c in node.children if c.role == "image"), None)
            match = ROW.match(node.name)
            if circle is None or match is None:
                continue
            buttons = {c.name: c for c in node.children if c.role == "push button"}
            found.append((match["address"], match["word"], circle, buttons))
        return found

    def action(self):
        tree = self.window()
        rows = self.rows(tree)
        listed = {address for address, *_ in rows}
        addable = [n for n in tree.walk() if n.role == "push button" and n.name == "추가"
                   and n.description.split(", ")[-1] not in listed]
        commands = {n.name: n for n in tree.walk() if n.role == "push button" and n.name in (
            "모두 연결", "모두 끊기", "모두 삭제", "Kavrel 출력")}
        box = next(n for n in tree.walk() if n.role == "check box")
        choices = [("add", 4), ("link", 4), ("print", 2), ("connect all", 2), ("disconnect all", 1.5),
                   ("delete", 1), ("delete all", 0.3), ("check box", 0.5)]
        kind = self.rng.choices([c for c, _ in choices], [w for _, w in choices])[0]
        if not box.checked and self.rng.random() < 0.7:
            kind = "check box"  # mostly on, as operators leave it
        target, what = None, kind
        if kind == "add" and addable:
            target = self.rng.choice(addable)
            what = "add " + target.description
        elif kind in ("link", "delete") and rows:
            address, _, _, buttons = self.rng.choice(rows)
            name = "삭제" if kind == "delete" else ("끊기" if "끊기" in buttons else "연결")
            target, what = buttons.get(name), f"{name} {address}"
        elif kind in ("print", "connect all", "disconnect all", "delete all"):
            label = {"print": "Kavrel 출력", "connect all": "모두 연결", "disconnect all": "모두 끊기",
                     "delete all": "모두 삭제"}[kind]
            target = commands.get(label)
        elif kind == "check box":
            target, what = box, "check box " + ("off" if box.checked else "on")
        if target is None:
            return
        self.counts["actions"] += 1
        if kind == "disconnect all":
            self.last_disconnect_all = time.monotonic()
        self.note("operator: " + what)
        self.click(target)

    # ---- Checks -----------------------------------------------------------

    def note(self, text):
        line = f"{time.monotonic() - self.start:8.2f}  {text}"
        self.schedule.append(line)
        print(line, flush=True)

    def fail(self, why):
        raise Failure(why)

    def screen(self):
        data = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], check=True,
                              capture_output=True).stdout
        header = data.split(b"\n", 3)
        width, height = (int(v) for v in header[1].split())
        return width, height, header[3]

    @staticmethod
    def colour(screen, x, y):
        width, _, pixels = screen
        r, g, b = pixels[3 * (y * width + x):3 * (y * width + x) + 3]
        if g > 150 and r < 120:
            return "green"
        if r > 230 and 130 < g < 180 and b < 60:
            return "orange"
        if r > 220 and g < 100:
            return "red"
        return "none"

    def truthful(self):
        """None when the window tells the truth, else what it gets wrong."""
        before = self.links()
        tree = self.window()
        screen = self.screen()
        after = self.links()
        if before != after:
            return "bluetoothd's links changed while the window was read"
        rows = self.rows(tree)
        addresses = [address for address, *_ in rows]
        if len(addresses) != len(set(addresses)):
            return f"a device in two rows: {addresses}"
        for address, word, circle, _ in rows:
            if (word == "연결됨") != (address in after):
                return f"{address} reads {word}; bluetoothd has it {'connected' if address in after else 'not connected'}"
            if self.colour(screen, circle.x, circle.y) != COLOURS[word]:
                return f"{address} reads {word} but its circle is {self.colour(screen, circle.x, circle.y)}"
        hidden = set(after) - set(addresses)
        if hidden:
            return f"links up that no row shows: {sorted(hidden)}"
        return None

    def log_lines(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()

    def sequences_over(self):
        """Whether connect-all has ended and a disconnect-all pass has had its time."""
        if time.monotonic() < self.last_disconnect_all + DISCONNECT_ALL_SECONDS:
            return False
        lines = self.log_lines()
        starts = [i for i, line in enumerate(lines) if line == "##### connect all start #####"]
        ends = [i for i, line in enumerate(lines) if line == "##### connect all end #####"]
        return not starts or (ends and ends[-1] > starts[-1])

    def wait_settled(self):
        deadline = time.monotonic() + SETTLE_LIMIT
        while not self.sequences_over():
            if time.monotonic() > deadline:
                self.fail(f"connect-all still under way after {SETTLE_LIMIT:.0f} s without faults")
            self.advertise()
            time.sleep(0.5)
        deadline = time.monotonic() + SETTLE_LIMIT
        why = None
        deadline = time.monotonic() + SETTLE_LIMIT
        while time.monotonic() < deadline:
            self.advertise()
            why = self.truthful()
            if why is None:
                return
            time.sleep(0.5)
        self.fail(f"not settled after {SETTLE_LIMIT:.0f} s: {why}")

    def write_counts(self):
        counts = {}
        for address, path in self.links().items():
            calls = self.harness.object(path + "/service0010/char0011").GetMethodCalls(
                "WriteValue", dbus_interface=MOCK)
            counts[address] = len(calls)
        return counts

    def check_print(self):
        before = self.write_counts()
        if not before:
            return
        tree = self.window()
        self.note("check: a test print reaches " + ", ".join(sorted(before)))
        self.click(next(n for n in tree.walk() if n.name == "Kavrel 출력"))
        deadline = time.monotonic() + 40  # a write given up after 35 s lets the next one go
        while time.monotonic() < deadline:
            after = self.write_counts()
            short = [a for a in before if after.get(a, 0) <= before[a]]
            if not short:
                return
            self.advertise()
            time.sleep(0.5)
        self.fail(f"the test print never reached {short}")

    def cpu_seconds(self):
        with open(f"/proc/{self.app.pid}/stat", encoding="ascii") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def resident_kb(self):
        with open(f"/proc/{self.app.pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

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

    def check_idle(self):
        since = time.time()
        cpu = self.cpu_seconds()
        end = time.monotonic() + IDLE_SECONDS
        while time.monotonic() < end:
            self.advertise()
            time.sleep(0.7)
        share = (self.cpu_seconds() - cpu) / IDLE_SECONDS
        count, call = self.busiest_calls(since)
        self.note(f"check: idle at {share * 100:.1f} % of a core; busiest call {count}/s ({call})")
        if share > IDLE_CPU:
            self.fail(f"not idle: {share * 100:.1f} % of a core over {IDLE_SECONDS:.0f} quiet seconds")
        if count > CALLS_PER_SECOND:
            self.fail(f"{call} called {count} times in one quiet second")

    def check_lines(self, events):
        lines = self.log_lines()
        fresh = lines[self.lines_seen:]
        self.lines_seen = len(lines)
        unknown = [line for line in fresh if not any(p.fullmatch(line) for p in KNOWN_LINES)]
        if unknown:
            self.fail(f"lines the application is not known to print: {unknown[:5]}")
        # Each event may print a line per device it touches, and a few of its own.
        bound = (len(self.devices) + 3) * events + 10
        if len(fresh) > bound:
            self.fail(f"{len(fresh)} lines for {events} events (at most {bound})")
        return len(fresh)

    def settle(self, events, since):
        if self.reachable():
            count, call = self.busiest_calls(since)
            self.note(f"check: busiest call while faults came and went {count}/s ({call})")
            if count > FAULT_CALLS_PER_SECOND:
                self.fail(f"{call} called {count} times in one second")
        self.note("settle: every fault undone")
        self.run_due(everything=True)
        for device in self.devices:
            device.advertising = True
        self.counts["checks"] += 1
        self.wait_settled()
        self.check_print()
        self.wait_settled()
        self.check_idle()
        lines = self.check_lines(events)
        resident = self.resident_kb()
        self.peak_kb = max(self.peak_kb, resident)
        if self.baseline_kb is None and time.monotonic() - self.start >= 60:
            self.baseline_kb = resident
        self.note(f"check: settled; {lines} lines since the last check; resident {resident / 1024:.1f} MB")

    # ---- The run ----------------------------------------------------------

    def phase(self, seconds):
        end = time.monotonic() + seconds
        events = 0
        next_event = time.monotonic()
        next_advert = time.monotonic()
        while time.monotonic() < end:
            if self.app.poll() is not None:
                self.fail(f"the application exited with status {self.app.returncode}")
            self.run_due()
            now = time.monotonic()
            if now >= next_advert:
                self.advertise()
                next_advert = now + 0.7
            if now >= next_event:
                events += 1
                if self.rng.random() < 0.55:
                    self.action()
                else:
                    self.fault()
                # Now and then in quick succession: in the middle of what the last one started.
                next_event = now + (self.rng.uniform(0.05, 0.4) if self.rng.random() < 0.3
                                    else self.rng.uniform(0.5, 3.0))
            time.sleep(0.05)
        return events

    def finish(self):
        resident = self.resident_kb()
        self.peak_kb = max(self.peak_kb, resident)
        baseline = self.baseline_kb or resident
        self.note(f"end: resident {resident / 1024:.1f} MB (after the first minute {baseline / 1024:.1f} MB, "
                  f"peak {self.peak_kb / 1024:.1f} MB)")
        if resident - baseline > MEMORY_GROWTH_KB:
            self.fail(f"memory grew by {(resident - baseline) / 1024:.1f} MB")
        self.note("operator: close the application")
        self.app.send_signal(signal.SIGTERM)
        try:
            status = self.app.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.fail("the application did not exit")
        if status != 0:
            self.fail(f"exit status {status}")
        left = self.links()
        if left:
            self.fail(f"links left up after the exit: {sorted(left)}")

    def run(self):
        self.note(f"seed {self.seed}, {self.seconds} s")
        while time.monotonic() - self.start < self.seconds:
            since = time.time()
            events = self.phase(self.rng.uniform(15, 35))
            self.settle(events, since)
        self.finish()
        lines = len(self.log_lines())
        print(f"fault run passed: seed {self.seed}, {time.monotonic() - self.start:.0f} s, "
              f"{self.counts['faults']} faults, {self.counts['actions']} actions, {self.counts['checks']} settled "
              f"checks, {lines} console lines, peak {self.peak_kb / 1024:.1f} MB")

    def close(self):
        if self.app.poll() is None:
            self.app.kill()
            self.app.wait()
        if self.frozen:
            self.harness.mock.send_signal(signal.SIGCONT)
        self.harness.close()


def main():
    binary, work, seed, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    run = Run(binary, work, seed, seconds)
    try:
        run.run()
    except Failure as failure:
        print(f"FAILED: {failure}")
        print(f"replay: seed {seed}, {seconds:.0f} s; the schedule that led here:")
        print("\n".join(run.schedule))
        print("--- the application's last lines ---")
        with open(run.log_path, encoding="utf-8", errors="replace") as f:
            print("\n".join(f.read().splitlines()[-40:]))
        sys.exit(1)
    finally:
        run.close()


if __name__ == "__main__":
    main()
