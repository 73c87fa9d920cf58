#!/usr/bin/python3
"""Faults in any order: the real application, on a virtual display, driven as
an operator drives it, against a simulated bluetoothd that misbehaves on a
seeded random schedule.

Phases of random faults and operator actions alternate with settled points,
where every fault is undone and, once things settle, the run checks:
- every connection row is green exactly when bluetoothd has that device
  connected on some adapter, its circle has the colour of its word, no
  device is in two rows, and every link up has its green row; but for a
  device deleted from the list with its link up or on its way (deleting
  sends a device nothing), until that link ends;
- a test print reaches every device shown connected: no write waits for good;
- the application idles (CPU over a quiet stretch, calls to bluetoothd);
- its console lines are all known ones, and proportionate to the events.
At the end: resident memory within a few MB of where it stood after the
first minute; exit status 0; no link left up.

The window is read and clicked through what a screen reader gets of it
(AT-SPI); the display, session bus and accessibility come from
fault_run.sh. A failure prints the seed and the schedule that led to it.

With --real it runs in the test VM against Debian's bluetoothd instead, with
the faults that the real one can do on the VM's air (FAULTS in
fault_bluetoothd.py lists each bluetoothd's): four displays, all heard by
one adapter, two by a second.

With --sanitized (a build with AddressSanitizer) the budgets of CPU and
memory are not checked, and any sanitizer report fails the run.

usage: fault_run.py BINARY WORK-DIR SEED SECONDS [--real] [--sanitized]
"""
import heapq
import os
import random
import re
import signal
import subprocess
import sys
import time

from atspi_window import find_application, read
from bluez.fault_bluetoothd import FaultDriver, pick



# The console lines that the tests accept: tests/support/console_lines.txt.
CONSOLE_LINES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "console_lines.txt")


def known_lines(name, *entries):
    """The catalogue's ENTRIES, each with its whole-line pattern, with NAME (a
    regular expression) for the device names in them."""
    catalogue = {}
    with open(CONSOLE_LINES, encoding="utf-8") as lines:
        for line in lines:
            if line.strip() and not line.startswith("#"):
                entry, pattern = line.rstrip("\n").split("\t", 1)
                catalogue[entry] = pattern
    return {entry: re.compile(catalogue[entry].replace("{name}", name)) for entry in entries}


# Every line the application prints, as the operator may see it here.
KNOWN_LINES = known_lines(
    r"Kavrel F0[0-9]", "service-radio", "qt-standard-paths", "log-kept", "request-connect", "connect-all", "disconnected-event",
    "power-off", "disconnect-all-changed", "scanning", "scanning-failed", "adapter", "no-adapter",
    "discovery-restarted", "scan-restarts", "bluetoothd", "connection-failed", "still-disconnecting", "write-failed",
    "write-late", "writes-dropped", "indications-failed", "request-failed")


COLOURS = {"연결됨": "green", "미연결됨": "orange", "종료됨": "red"}
ROW = re.compile(r"^(?P<name>.*), (?P<address>[0-9A-F:]{17}) \((?P<word>연결됨|미연결됨|종료됨)\)$")

SETTLE_LIMIT = 60.0  # a connect's 20 s, connect-all's passes and a disconnect's 5 s fit well within
IDLE_SECONDS = 5.0
IDLE_CPU = 0.02
CALLS_PER_SECOND = 4
# While faults come and go: retries back off, so nothing floods bluetoothd.
FAULT_CALLS_PER_SECOND = 20
# A connect on its way when its device left the list: its 3 s wait and its 20 s.
UNLISTED_SECONDS = 3 + 20 + 2
# Connect-all over six devices, each with its 3 s wait and a connect that
# may still meet a Connect of bluetoothd's pending from a fault.
SEQUENCE_LIMIT = 150
# A connect-all sequence that asked for nothing this long has stalled: a
# connect's 3 s wait and its 20 s, and more.
STALLED_SECONDS = 30
# A disconnect-all pass: a second's pause before each device, then its disconnect.
DISCONNECT_ALL_SECONDS = 6 * 1.0 + 6
# One device's disconnect: its 5 s. Its row reads connected meanwhile, as
# bluetoothd has it, but the link takes no more writes.
DISCONNECT_SECONDS = 5 + 1
MEMORY_GROWTH_KB = 5 * 1024


class Failure(Exception):
    pass


def gap(draws):
    """Seconds to the next event: now and then in quick succession, in the
    middle of what the last one started."""
    return 0.05 + 0.35 * draws[6] if draws[7] < 0.3 else 0.5 + 2.5 * draws[6]


def sanitizer_reported(lines):
    return any("Sanitizer" in line or "runtime error" in line for line in lines)


def weighted(draw, choices):
    """The choice of (choice, weight) pairs that a draw in [0, 1) stands for."""
    total = sum(weight for _, weight in choices)
    for choice, weight in choices:
        draw -= weight / total
        if draw < 0:
            return choice
    return choices[-1][0]


class Run:
    def __init__(self, binary, work, seed, seconds, real, sanitized):
        self.seed, self.seconds = seed, seconds
        self.rng = random.Random(seed)
        # Advertising draws from its own stream, so that how often it runs
        # (the machine's timing) leaves the schedule alone.
        signal_rng = random.Random(seed + 1)
        self.bluez = FaultDriver(real, signal_rng)
        self.devices = self.bluez.devices
        self.undo = []  # heap of (time, sequence, description, action)
        self.sequence = 0
        self.schedule = []
        self.counts = {"faults": 0, "actions": 0, "checks": 0}
        self.kinds = {}  # faults started, by kind
        self.start = time.monotonic()
        self.log_path = os.path.join(work, "app.log")
        self.log = open(self.log_path, "w", encoding="utf-8")  # pylint: disable=consider-using-with
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.bluez.address, QT_QPA_PLATFORM="xcb")
        env.pop("KAVREL_BLE", None)
        self.app = subprocess.Popen([binary], env=env, stdout=self.log, stderr=subprocess.STDOUT)
        self.accessible = None
        self.lines_seen = 0
        self.last_disconnect_all = 0.0
        self.last_disconnect = 0.0
        self.unlisted = {}  # address -> when it left the list
        self.requests_seen, self.requests_changed = 0, time.monotonic()
        self.baseline_kb = None
        self.peak_kb = 0
        self.sanitized = sanitized

    def open(self):
        """Waits for the window on the accessibility bus."""
        try:
            self.accessible = find_application("kavrel-connect", alive=lambda: self.app.poll() is None)
        except RuntimeError as error:
            raise Failure(str(error)) from error

    # ---- The faults -------------------------------------------------------

    def later(self, seconds, description, action):
        self.sequence += 1
        heapq.heappush(self.undo, (time.monotonic() + seconds, self.sequence, description, action))

    def fault(self, draws):
        if not self.bluez.reachable():
            return  # one fault of the daemon at a time; the others wait for it
        kind = self.bluez.kinds[pick(draws[1], self.bluez.kinds)]
        device = self.devices[pick(draws[2], self.devices)]
        adapter = self.bluez.adapters[pick(draws[3], self.bluez.adapters)]
        started = self.bluez.fault(kind, device, adapter, 0.5 + 7.5 * draws[4], draws[5])
        if started is None:
            return
        what, seconds, undo = started
        self.counts["faults"] += 1
        self.kinds[kind] = self.kinds.get(kind, 0) + 1
        self.note(what)
        if undo is not None:
            # "kill bluetoothd; back after 2.0 s" -> "kill bluetoothd: undone"
            self.later(seconds, re.split(r",? for |; ", what)[0] + ": undone", undo)

    def run_due(self, everything=False):
        while self.undo and (everything or self.undo[0][0] <= time.monotonic()):
            # A daemon that is stopped or gone comes back first.
            if not self.bluez.reachable():
                waiting = [entry for entry in self.undo if self.bluez.comes_back(entry[3])]
                if waiting and (everything or waiting[0][0] <= time.monotonic()):
                    self.undo.remove(waiting[0])
                    heapq.heapify(self.undo)
                    self.note(waiting[0][2])
                    waiting[0][3]()
                    continue
                return
            _, _, description, action = heapq.heappop(self.undo)
            self.note(description)
            action()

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

    def action(self, draws):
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
        kind = weighted(draws[1], choices)
        if not box.checked and draws[3] < 0.7:
            kind = "check box"  # mostly on, as operators leave it
        target, what = None, kind
        if kind == "add" and addable:
            target = addable[pick(draws[2], addable)]
            what = "add " + target.description
        elif kind in ("link", "delete") and rows:
            address, _, _, buttons = rows[pick(draws[2], rows)]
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
        if kind == "link" and what.startswith("끊기"):
            self.last_disconnect = time.monotonic()
        # Deleting a device from the list sends it nothing: its link, or the
        # connect on its way, stays up with no row to show it.
        if kind == "delete":
            self.unlisted[what.split()[-1]] = time.monotonic()
        if kind == "delete all":
            self.unlisted.update({address: time.monotonic() for address in listed})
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
        before = self.bluez.links()
        tree = self.window()
        screen = self.screen()
        after = self.bluez.links()
        if before != after:
            return "bluetoothd's links changed while the window was read"
        # A device deleted with its link up keeps it until the link ends;
        # added again, its new record knows nothing of it until then.
        grace = UNLISTED_SECONDS * self.bluez.patience
        self.unlisted = {a: t for a, t in self.unlisted.items() if a in after or time.monotonic() - t < grace}
        rows = self.rows(tree)
        addresses = [address for address, *_ in rows]
        if len(addresses) != len(set(addresses)):
            return f"a device in two rows: {addresses}"
        for address, word, circle, _ in rows:
            if (word == "연결됨") != (address in after) and address not in self.unlisted:
                return f"{address} reads {word}; bluetoothd has it {'connected' if address in after else 'not connected'}"
            if self.colour(screen, circle.x, circle.y) != COLOURS[word]:
                return f"{address} reads {word} but its circle is {self.colour(screen, circle.x, circle.y)}"
        hidden = set(after) - set(addresses) - set(self.unlisted)
        if hidden:
            return f"links up that no row shows: {sorted(hidden)}"
        return None

    def log_lines(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()

    def sequences_over(self):
        """Whether a disconnect-all pass has had its time, and connect-all has
        ended or stalled. It stalls for good when the device it waits for
        left the list: that device's events are ignored, and nothing else
        ends a sequence. Stalled, it asks for nothing more."""
        if time.monotonic() < max(self.last_disconnect_all + DISCONNECT_ALL_SECONDS,
                                  self.last_disconnect + DISCONNECT_SECONDS * self.bluez.patience):
            return False
        lines = self.log_lines()
        starts = [i for i, line in enumerate(lines) if line == "##### connect all start #####"]
        ends = [i for i, line in enumerate(lines) if line == "##### connect all end #####"]
        if not starts or (ends and ends[-1] > starts[-1]):
            return True
        requests = sum(1 for line in lines if line.startswith("* request connect : "))
        if requests != self.requests_seen:
            self.requests_seen, self.requests_changed = requests, time.monotonic()
        return time.monotonic() - self.requests_changed > STALLED_SECONDS * self.bluez.patience

    def wait_settled(self):
        limit = SEQUENCE_LIMIT * self.bluez.patience
        deadline = time.monotonic() + limit
        while not self.sequences_over():
            if time.monotonic() > deadline:
                self.fail(f"connect-all still asking after {limit:.0f} s without faults")
            self.bluez.tick()
            time.sleep(0.5)
        limit = SETTLE_LIMIT * self.bluez.patience
        why = None
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            self.bluez.tick()
            why = self.truthful()
            if why is None:
                return
            time.sleep(0.5)
        self.fail(f"not settled after {limit:.0f} s: {why}")

    def write_counts(self):
        return {address: self.bluez.writes(address, adapter) for address, adapter in self.bluez.links().items()}

    def check_print(self):
        tree = self.window()
        shown = {address for address, word, *_ in self.rows(tree) if word == "연결됨"}
        before = {address: count for address, count in self.write_counts().items() if address in shown}
        if not before:
            return
        self.note("check: a test print reaches " + ", ".join(sorted(before)))
        self.click(next(n for n in tree.walk() if n.name == "Kavrel 출력"))
        # A write given up after 35 s lets the next one go.
        deadline = time.monotonic() + 40 * self.bluez.patience
        while time.monotonic() < deadline:
            after = self.write_counts()
            short = [a for a in before if after.get(a, 0) <= before[a]]
            if not short:
                return
            self.bluez.tick()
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

    def check_idle(self):
        since = time.time()
        cpu = self.cpu_seconds()
        end = time.monotonic() + IDLE_SECONDS
        while time.monotonic() < end:
            self.bluez.tick()
            time.sleep(0.7)
        share = (self.cpu_seconds() - cpu) / IDLE_SECONDS
        busiest = self.bluez.busiest_calls(since)
        calls = "" if busiest is None else f"; busiest call {busiest[0]}/s ({busiest[1]})"
        self.note(f"check: idle at {share * 100:.1f} % of a core{calls}")
        # An emulated machine spends more of its core on the same work.
        if share > IDLE_CPU * self.bluez.patience and not self.sanitized:
            self.fail(f"not idle: {share * 100:.1f} % of a core over {IDLE_SECONDS:.0f} quiet seconds")
        if busiest is not None and busiest[0] > CALLS_PER_SECOND:
            self.fail(f"{busiest[1]} called {busiest[0]} times in one quiet second")

    def check_lines(self, events):
        lines = self.log_lines()
        fresh = lines[self.lines_seen:]
        self.lines_seen = len(lines)
        if sanitizer_reported(fresh):
            self.fail("a sanitizer reported: see " + self.log_path)
        unknown = [line for line in fresh if not any(p.fullmatch(line) for p in KNOWN_LINES.values())]
        if unknown:
            self.fail(f"lines the application is not known to print: {unknown[:5]}")
        # Each event may print a line per device it touches, and a few of its own.
        bound = (len(self.devices) + 3) * events + 10
        if len(fresh) > bound:
            self.fail(f"{len(fresh)} lines for {events} events (at most {bound})")
        return len(fresh)

    def settle(self, events, since):
        busiest = self.bluez.busiest_calls(since) if self.bluez.reachable() else None
        if busiest is not None:
            count, call = busiest
            self.note(f"check: busiest call while faults came and went {count}/s ({call})")
            if count > FAULT_CALLS_PER_SECOND:
                self.fail(f"{call} called {count} times in one second")
        self.note("settle: every fault undone")
        self.run_due(everything=True)
        self.bluez.settled()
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
        self.note(f"check: settled; {lines} lines since the last check; resident {resident / 1024:.1f} MB, "
                  f"{self.cpu_seconds():.1f} s of CPU so far")

    # ---- The run ----------------------------------------------------------

    def phase(self, events):
        """`events` faults and actions, a second and a half apart on average."""
        done = 0
        next_event = time.monotonic()
        next_advert = time.monotonic()
        while done < events:
            if self.app.poll() is not None:
                self.fail(f"the application exited with status {self.app.returncode}")
            self.run_due()
            now = time.monotonic()
            if now >= next_advert:
                self.bluez.tick()
                next_advert = now + 0.7
            if now >= next_event:
                done += 1
                # The same number of draws whatever happens, so that a seed
                # always makes the same schedule; what an event acts on is
                # taken from what there is at the time.
                draws = [self.rng.random() for _ in range(8)]
                if draws[0] < 0.55:
                    self.action(draws)
                else:
                    self.fault(draws)
                next_event = now + gap(draws)
            time.sleep(0.05)
        # The last one's aftermath, before the faults are undone.
        time.sleep(gap(draws))
        return events

    def finish(self):
        resident = self.resident_kb()
        self.peak_kb = max(self.peak_kb, resident)
        baseline = self.baseline_kb or resident
        self.note(f"end: resident {resident / 1024:.1f} MB (after the first minute {baseline / 1024:.1f} MB, "
                  f"peak {self.peak_kb / 1024:.1f} MB); {self.cpu_seconds():.1f} s of CPU in "
                  f"{time.monotonic() - self.start:.0f} s")
        if resident - baseline > MEMORY_GROWTH_KB and not self.sanitized:
            self.fail(f"memory grew by {(resident - baseline) / 1024:.1f} MB")
        self.note("operator: close the application")
        self.app.send_signal(signal.SIGTERM)
        try:
            status = self.app.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.fail("the application did not exit")
        if sanitizer_reported(self.log_lines()):
            self.fail("a sanitizer reported: see " + self.log_path)
        if status != 0:
            self.fail(f"exit status {status}")
        left = self.bluez.links()
        if left:
            self.fail(f"links left up after the exit: {sorted(left)}")

    def run(self):
        self.note(f"seed {self.seed}, {self.seconds} s")
        while time.monotonic() - self.start < self.seconds:
            since = time.time()
            events = self.phase(self.rng.randint(10, 25))
            self.settle(events, since)
        self.finish()
        lines = self.log_lines()
        tally = {}
        for line in lines:
            entry = next((e for e, p in KNOWN_LINES.items() if p.fullmatch(line)), "other")
            tally[entry] = tally.get(entry, 0) + 1
        print("console lines by kind: " + ", ".join(f"{e} {n}" for e, n in sorted(tally.items(), key=lambda i: -i[1])))
        faults = ", ".join(f"{kind} {n}" for kind, n in sorted(self.kinds.items(), key=lambda i: -i[1]))
        print(f"faults by kind: {faults}")
        lines = len(lines)
        print(f"fault run passed: seed {self.seed}, {time.monotonic() - self.start:.0f} s, "
              f"{self.counts['faults']} faults, {self.counts['actions']} actions, {self.counts['checks']} settled "
              f"checks, {lines} console lines, peak {self.peak_kb / 1024:.1f} MB")

    def close(self):
        if self.app.poll() is None:
            self.app.kill()
            self.app.wait()
        self.bluez.close()


def main():
    flags = {a for a in sys.argv[1:] if a.startswith("--")}
    binary, work, seed, seconds = [a for a in sys.argv[1:] if not a.startswith("--")]
    run = Run(binary, work, int(seed), float(seconds), "--real" in flags, "--sanitized" in flags)
    try:
        run.open()
        run.run()
    except Failure as failure:
        print(f"FAILED: {failure}")
        print(f"replay: seed {seed}, {float(seconds):.0f} s; the schedule that led here:")
        print("\n".join(run.schedule))
        print("--- the application's last lines ---")
        print("\n".join(run.log_lines()[-40:]))
        sys.exit(1)
    finally:
        run.close()


if __name__ == "__main__":
    main()
