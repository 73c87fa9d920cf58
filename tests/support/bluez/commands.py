"""The commands that drive a bluetoothd in the tests: one table for both the
simulated bluetoothd (bluez_harness.py) and the real one in the test VM
(real_bluez.py), so that a test, a probe or a fault run says the same words
to either.

Each row gives a command's words, its usage, one line of doc, and which
bluetoothd takes it ("both", "simulated", "real"). A bluetoothd implements a
command by its method `cmd_<words>` ('-' as '_'), called with the command's
arguments as strings; it answers one line. `help` answers the table's rows
that this bluetoothd implements, one per line, and then an empty line; the
conformance run (bluetoothd_conformance.py) checks that each bluetoothd
implements every command both take, and each checks at start that it has a
method for every row of its kind and none beside the table.
"""
import inspect
from collections import namedtuple

Command = namedtuple("Command", "words usage doc where")
BOTH, SIMULATED, REAL = "both", "simulated", "real"

TABLE = [
    # The displays and what they do.
    Command("centrals", "centrals", "the central adapters' names, as JSON", BOTH),
    Command("peripheral", "peripheral NAME", "a Kavrel display; answers its address", BOTH),
    Command("advertise", "advertise ADDR on|off", "its advertisement registered (the default), or withdrawn", BOTH),
    Command("absent", "absent ADDR", "it stops advertising: a connect finds nobody", BOTH),
    Command("present", "present ADDR", "it advertises again", BOTH),
    Command("rssi", "rssi ADDR VALUE", "every central adapter hears it at VALUE", BOTH),
    Command("rssi-on", "rssi-on ADAPTER ADDR VALUE", "that adapter hears it at VALUE (real: or \"silent\")", BOTH),
    Command("gap-name", "gap-name ADDR NAME", "the name read over GATT once connected", BOTH),
    Command("indicate", "indicate ADDR HEX", "the display indicates a value", BOTH),
    Command("writes", "writes ADDR", "the frames the display received, as JSON", BOTH),
    Command("notifying", "notifying ADDR", "whether its indications are on, as JSON", BOTH),
    Command("slow-writes", "slow-writes ADDR SECONDS", "the display answers each write that late", BOTH),
    Command("slow-notify", "slow-notify ADDR SECONDS",
            "enabling its indications is answered that late (a link ended meanwhile: ATT error 0x0e)", SIMULATED),
    Command("refuse-notify", "refuse-notify ADDR", "enabling its indications fails: the display refuses the CCC write (ATT error 0x80)",
            SIMULATED),
    Command("refuse-writes", "refuse-writes ADDR", "the display answers writes with ATT error 0x80", BOTH),
    Command("accept-writes", "accept-writes ADDR", "... and no longer", BOTH),
    Command("switch-off", "switch-off ADDR", "the display loses power: its link ends by supervision timeout", REAL),
    Command("switch-on", "switch-on ADDR", "... and it has power again: it registers its advertisement once", REAL),
    Command("gatt-gone", "gatt-gone ADDR", "its GATT application unregistered", REAL),
    Command("device", "device ADDR NAME|- [KIND]", "a device bluetoothd knows (KIND: kavrel, plain)", SIMULATED),
    Command("device-on", "device-on ADAPTER ADDR NAME", "a Kavrel device heard by that adapter too", SIMULATED),
    Command("forget", "forget ADDR", "bluetoothd drops a device it only saw in discovery", SIMULATED),
    Command("drop", "drop ADDR", "the device's link goes down", SIMULATED),
    # Connects.
    Command("connected", "connected ADDR", "the adapters through which bluetoothd has it connected, as JSON", BOTH),
    Command("known", "known ADDR", "the adapters on which bluetoothd has an object for it, as JSON", BOTH),
    Command("refuse-connect", "refuse-connect ADDR [ERROR-NAME MESSAGE...]",
            "bluetoothd refuses its every Connect so; none: connects again", SIMULATED),
    Command("refuse-connects", "refuse-connects ADDR N ERROR-NAME MESSAGE...",
            "bluetoothd refuses only its next N Connects so", SIMULATED),
    Command("other-connects", "other-connects ADDR [ADAPTER]",
            "another program's Connect of it, through that central (the first by default)", BOTH),
    Command("connects", "connects ADDR", "how many Connect calls the device got", SIMULATED),
    Command("pending", "pending ADDR", "whether a Connect of it waits for its answer, as JSON", SIMULATED),
    Command("connect-signals", "connect-signals ADDR", "bluetoothd signals Connected for it", SIMULATED),
    Command("resolved-first", "resolved-first ADDR", "ServicesResolved signalled before its GATT objects", SIMULATED),
    Command("slow-resolve", "slow-resolve ADDR SECONDS", "its services resolved that long after Connect", SIMULATED),
    Command("slots", "slots ADAPTER N", "links the adapter holds at once", SIMULATED),
    Command("link-limit", "link-limit ADAPTER N [refuse|fail]",
            "as a controller's limit: the central refuses a link past N (real: Command Status 0x09), or takes the "
            "command and the link fails to be established (real only: 0x3E, unanswered until the deadline); "
            "0: none", BOTH),
    Command("links", "links ADAPTER", "how many devices are connected through it", SIMULATED),
    # The air between the controllers (the VM's).
    Command("timing", "timing real|instant", "links with a radio's timing (the default), or btdev's instant ones",
            REAL),
    Command("interval", "interval ADDR MS", "the display's advertising interval (100 ms)", REAL),
    Command("fail-connects", "fail-connects N", "the first N connect attempts fail to be established (0x3E)", REAL),
    Command("connect-failures", "connect-failures M SEED | off",
            "one attempt in M fails so, drawn from SEED; off: none", REAL),
    Command("drop-connects", "drop-connects N", "the first N links made drop at once (0x3E)", REAL),
    Command("connect-drops", "connect-drops M SEED | off", "one link in M drops so, drawn from SEED; off: none",
            REAL),
    Command("failed-connects", "failed-connects", "how many attempts the air has failed so far, either way", REAL),
    # Adapters and discovery.
    Command("power", "power ADAPTER on|off", "the adapter's Powered property, as a desktop sets it", BOTH),
    Command("rfkill", "rfkill ADAPTER block|unblock", "its radio switch, as airplane mode sets it", BOTH),
    Command("power-state", "power-state ADAPTER", "its PowerState (\"none\" where bluetoothd has none)", REAL),
    Command("discovering", "discovering [ADAPTER]", "its Discovering property, as JSON (the first central's)", BOTH),
    Command("other-discovers", "other-discovers ADAPTER on|off",
            "another program discovers there without a filter, or ends", BOTH),
    Command("plug", "plug [ADAPTER]", "a held-back central plugged in; answers its name", REAL),
    Command("unplug", "unplug ADAPTER", "a central pulled out, its links up", REAL),
    Command("add-adapter", "add-adapter [NAME [SLOTS]]", "an adapter appears (hci0 by default)", SIMULATED),
    Command("remove-adapter", "remove-adapter [NAME]", "the adapter goes, with its devices (hci0 by default)",
            SIMULATED),
    Command("calls", "calls ADAPTER METHOD", "how often the method was called on the adapter", SIMULATED),
    Command("filter", "filter", "hci0's discovery filter, as JSON", SIMULATED),
    Command("filter-duplicates", "filter-duplicates ADAPTER on|off", "its controller's duplicate filter", SIMULATED),
    Command("scan-cycle", "scan-cycle ADAPTER SECONDS", "the kernel's scan enabled anew that often", SIMULATED),
    Command("refuse-discovery", "refuse-discovery ADAPTER", "its next StartDiscovery: in progress, and none",
            SIMULATED),
    Command("storm", "storm SECONDS PER-SECOND", "RSSI reports of every device in turn", SIMULATED),
    Command("storm-sent", "storm-sent", "how many reports the last storm sent so far", SIMULATED),
    # bluetoothd itself.
    Command("bus-kill", "bus-kill", "the system bus's daemon killed, bluetoothd with it", SIMULATED),
    Command("bus-start", "bus-start", "the system bus started again where it was, and bluetoothd on it", SIMULATED),
    Command("bus-freeze", "bus-freeze", "the system bus's daemon stopped: it takes connections, answers nothing",
            SIMULATED),
    Command("bus-thaw", "bus-thaw", "... and goes on", SIMULATED),
    Command("kill", "kill", "bluetoothd killed", BOTH),
    Command("restart", "restart", "bluetoothd started again (real: its displays registered again)", BOTH),
    Command("freeze", "freeze", "bluetoothd stopped: on the bus, never answering", BOTH),
    Command("thaw", "thaw", "... and continued", BOTH),
    Command("delay", "delay SECONDS", "every answer of bluetoothd's comes that late", SIMULATED),
    Command("forge", "forge ADDR", "another connection signals as if it were bluetoothd", SIMULATED),
    Command("garbage", "garbage ADDR", "properties of wrong types, unknown paths, bad signatures", SIMULATED),
    Command("on", "on ADAPTER COMMAND...",
            "the command for the device objects of that adapter (the others address hci0's)", SIMULATED),
    Command("help", "help", "this table's rows that this bluetoothd takes", BOTH),
]
BY_WORDS = {command.words: command for command in TABLE}


def handler(words):
    return "cmd_" + words.replace("-", "_")


def takes(command, kind):
    return command.where in (BOTH, kind)


def rows(kind):
    return [command for command in TABLE if takes(command, kind)]


def implemented(driver):
    return [command for command in rows(driver.KIND)
            if command.words == "help" or callable(getattr(driver, handler(command.words), None))]


def help_text(driver):
    width = max(len(command.usage) for command in TABLE)
    return "\n".join("%-*s  %s" % (width, command.usage, command.doc) for command in implemented(driver)) + "\n"


def shared_not_listed(help_lines):
    """The commands both bluetoothds take that a `help` answer leaves out."""
    listed = {line.split()[0] for line in help_lines if line.strip()}
    return [command.words for command in TABLE if command.where == BOTH and command.words not in listed]


def missing(driver):
    """What does not match the table: commands of its kind without a method,
    and methods without a row (empty when all is well)."""
    wrong = ["no method for \"%s\"" % command.words for command in rows(driver.KIND)
             if command.words != "help" and not callable(getattr(driver, handler(command.words), None))]
    known = {handler(command.words) for command in rows(driver.KIND)}
    wrong += ["\"%s\" is not in the table" % name for name in dir(driver)
              if name.startswith("cmd_") and name not in known]
    return wrong


def dispatch(driver, words):
    """The answer of `driver` (a bluetoothd of kind driver.KIND) to one command."""
    command = BY_WORDS.get(words[0])
    if command is None:
        raise ValueError("unknown command %s; help lists them" % words[0])
    if not takes(command, driver.KIND):
        raise ValueError("%s: only the %s bluetoothd takes it" % (words[0], command.where))
    if command.words == "help":
        return help_text(driver)
    method = getattr(driver, handler(command.words))
    try:
        inspect.signature(method).bind(*words[1:])
    except TypeError:
        raise ValueError("usage: " + command.usage) from None
    return method(*words[1:])
