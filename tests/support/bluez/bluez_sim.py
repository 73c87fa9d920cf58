"""A python-dbusmock template: bluetoothd as the radio tests meet it.

It extends dbusmock's bluez5 template with what Debian's bluetoothd 5.66 does
on Linux's own Bluetooth stack, as seen in the test VM (tests/vm/) and read in
BlueZ's source, with its error names and texts, and nothing it does not do:

- Device1.Connect is answered once the ATT channel is up, with `Connected`
  reading true; the services are resolved a moment later. Whether `Connected` true is signalled depends on which comes
  first, the kernel's connected event or the ATT channel; when the ATT channel
  wins, bluetoothd logs "is already connected" and never signals it, though
  the property reads true. Both orders happen; "connect-signals" chooses.
- `ServicesResolved` true may be signalled before the InterfacesAdded of the
  device's GATT objects: bluetoothd sends its pending signals object by object
  when another message of its goes out first (a reply to any client), and the
  device had a change pending before its services were exported. Seen in the
  VM whenever another client called bluetoothd meanwhile; "resolved-first"
  chooses it, "slow-resolve" how long the services take.
- A Connect on a connected device is answered at once; one while another is
  pending gets Failed "Operation already in progress". A device that is not
  there: Failed "le-connection-abort-by-local", about 40 s later. A Disconnect during a pending Connect fails that Connect
  with Failed "br-connection-canceled" (sic, on LE too).
- Device1.Disconnect is answered after bluetoothd's 2 s disconnect timer; the
  link drops then.
- Once connected, bluetoothd reads the device's GAP name and sets `Name` to it.
- GattCharacteristic1.WriteValue: one write operation per characteristic until
  the ATT layer answers; a write while one is outstanding gets InProgress
  "In Progress"; on a device without a link Failed "Not connected".
- An adapter switched off: `Powered` false, discovery sessions dropped,
  `Discovering` false, links dropped, devices kept, pending Connects never
  answered; StartDiscovery and SetDiscoveryFilter get NotReady "Resource Not
  Ready", Connect Failed "Input/output error".
- StartDiscovery from a client that already discovers gets InProgress
  "Operation already in progress"; so does one that the kernel refused, after
  which bluetoothd drops the client's discovery session ("refuse-discovery").
  Otherwise `Discovering` stays true while any session lasts: bluetoothd
  starts the kernel's scan cycles again itself, without a signal.
- The air: a device advertises steadily (every ADV_INTERVAL) unless told
  otherwise. While an adapter discovers, its controller filters duplicates
  by default, as most do under Linux's discovery: it reports a device once
  per scan enable. The kernel enables the scan anew every 10.24 s
  (DISCOV_LE_TIMEOUT, bluetoothd restarts it at once), and bluetoothd stops
  and starts it when a discovering client's filter changes its RSSI
  threshold, transport or UUIDs (DuplicateData is no change: it never
  reaches the kernel). A controller with the strict-duplicate quirk reports
  every advertisement ("filter-duplicates ADAPTER off").
- Another client that discovers without a filter (a desktop's Bluetooth
  settings, `bluetoothctl scan on`; "other-discovers ADAPTER on|off"): the
  filters bluetoothd merges are then cleared whatever this client's filter
  says, so a change of it restarts nothing ("filters were equal"), while
  this client's StartDiscovery changes the merged filter and restarts the
  kernel's scan at once; its StopDiscovery stops the kernel's scan, which
  bluetoothd starts again only 5 s later (IDLE_DISCOV_TIMEOUT) unless a
  start comes first; `Discovering` stays true throughout (merge_discovery_filters,
  update_discovery_filter, discovery_stop and discovering_callback in its
  adapter.c).
- A Connect issued while the adapter discovers is carried out at the
  device's next report (the kernel connects on an advertising report while
  discovery runs); otherwise at once.
"""
import time

import dbus
from gi.repository import GLib

from dbusmock import OBJECT_MANAGER_IFACE, mockobject
from dbusmock.templates import bluez5
# What dbusmock takes from a template module: its constants and the methods of
# org.bluez.Mock that the harness calls.
from dbusmock.templates.bluez5 import ADAPTER_IFACE, DEVICE_IFACE

BUS_NAME = bluez5.BUS_NAME
MAIN_OBJ = bluez5.MAIN_OBJ
SYSTEM_BUS = bluez5.SYSTEM_BUS
IS_OBJECT_MANAGER = bluez5.IS_OBJECT_MANAGER
RemoveAdapterWithDevices = bluez5.RemoveAdapterWithDevices

SIM_IFACE = "org.kavrel.Sim"
CHARACTERISTIC_IFACE = "org.bluez.GattCharacteristic1"
from bluez.kavrel_gatt import CHARACTERISTIC_UUID, SERVICE_UUID
CCCD_UUID = "00002902-0000-1000-8000-00805f9b34fb"

# bluetoothd's timings (seconds).
DISCONNECT_TIMER = 2.0
CONNECT_ABORT = 40.0
CONNECT_SETUP = 0.05
RESOLVE_AFTER = 0.15  # services resolved after the answer to Connect (0.15 to 0.5 s in the VM)
SCAN_CYCLE = 10.24
IDLE_DISCOVERY = 5.0  # a restart that bluetoothd puts off (IDLE_DISCOV_TIMEOUT)
ADV_INTERVAL = 0.5


def error(name, message):
    return dbus.exceptions.DBusException(message, name="org.bluez.Error." + name)


def boolean(value):
    return dbus.Boolean(value, variant_level=1)


def emit_changed(obj, interface, changed):
    for key, value in changed.items():
        obj.props[interface][key] = value
    obj.EmitSignal(dbus.PROPERTIES_IFACE, "PropertiesChanged", "sa{sv}as", [interface, changed, []])


def root():
    return mockobject.objects["/"]


def busy_pause():
    """A daemon told to answer late ("delay") answers one call at a time."""
    if root().sim_delay:
        time.sleep(root().sim_delay)


def async_method(obj, interface, name, in_sig, out_sig, implementation):
    """A method whose answer may come later: implementation(obj, reply, fail, *args)."""

    def method(self, *args, **keywords):
        busy_pause()
        self.call_log.append((int(time.time()), name, list(args)))
        implementation(self, keywords["reply"], keywords["fail"], *args)

    for key, value in {
            "_dbus_is_method": True, "_dbus_async_callbacks": ("reply", "fail"), "_dbus_interface": interface,
            "_dbus_in_signature": in_sig, "_dbus_out_signature": out_sig, "_dbus_sender_keyword": None,
            "_dbus_path_keyword": None, "_dbus_rel_path_keyword": None, "_dbus_destination_keyword": None,
            "_dbus_message_keyword": None, "_dbus_connection_keyword": None,
            "_dbus_args": ["arg%d" % i for i in range(1, len(dbus.Signature(in_sig)) + 1)],
            "_dbus_get_args_options": {"byte_arrays": False}}.items():
        setattr(method, key, value)
    method.__name__ = name
    obj.methods.setdefault(interface, {})[name] = (in_sig, out_sig, "", method)


def later(seconds, action):
    def run():
        action()
        return False
    GLib.timeout_add(int(seconds * 1000), run)


def adapter_of(device):
    return mockobject.objects[str(device.props[DEVICE_IFACE]["Adapter"])]


def powered(adapter):
    return bool(adapter.props[ADAPTER_IFACE]["Powered"])


# ---- Adapters ---------------------------------------------------------------

def start_discovery(adapter):
    busy_pause()
    if not powered(adapter):
        raise error("NotReady", "Resource Not Ready")
    if adapter.sim_session:
        raise error("InProgress", "Operation already in progress")
    if adapter.sim_refuse_discovery:
        # The kernel refused: bluetoothd answers busy and forgets the session.
        adapter.sim_refuse_discovery = False
        raise error("InProgress", "Operation already in progress")
    adapter.sim_session = True
    if not adapter.props[ADAPTER_IFACE]["Discovering"]:
        emit_changed(adapter, ADAPTER_IFACE, {"Discovering": boolean(True)})
        scan_enable(adapter)
    elif adapter.sim_others:
        scan_enable(adapter)  # the merged filter went from none to cleared


def stop_discovery(adapter):
    busy_pause()
    if not powered(adapter):
        raise error("NotReady", "Resource Not Ready")
    if not adapter.sim_session:
        raise error("Failed", "No discovery started")
    adapter.sim_session = False
    if adapter.sim_others:
        # The merged filter went from cleared to none: the kernel's scan is
        # stopped, and started again after bluetoothd's idle pause.
        scan_disabled(adapter)
        adapter.sim_scan_off = True
        cycle = adapter.sim_cycle
        later(IDLE_DISCOVERY, lambda: adapter.sim_cycle == cycle and adapter.sim_others and scan_enable(adapter))
        return
    emit_changed(adapter, ADAPTER_IFACE, {"Discovering": boolean(False)})
    scan_disabled(adapter)


def others_discover(adapter, on):
    """Another client starts or ends a discovery without a filter."""
    if adapter.sim_others == on or not powered(adapter):
        return
    adapter.sim_others = on
    if adapter.sim_session:
        scan_enable(adapter)  # the merged filter changed, cleared or back to ours
    elif on:
        emit_changed(adapter, ADAPTER_IFACE, {"Discovering": boolean(True)})
        scan_enable(adapter)
    else:
        emit_changed(adapter, ADAPTER_IFACE, {"Discovering": boolean(False)})
        scan_disabled(adapter)


def kernel_filter(discovery_filter):
    """What of a discovery filter reaches the kernel."""
    return tuple(str(discovery_filter.get(key, "")) for key in ("RSSI", "Transport", "UUIDs", "Pathloss"))


def set_discovery_filter(adapter, discovery_filter):
    busy_pause()
    if not powered(adapter):
        raise error("NotReady", "Resource Not Ready")
    changed = kernel_filter(discovery_filter) != kernel_filter(adapter.sim_filter)
    adapter.sim_filter = discovery_filter
    # Beside an unfiltered client the merged filter stays cleared.
    if changed and adapter.sim_session and not adapter.sim_others:
        scan_enable(adapter)  # bluetoothd stops the kernel's discovery and starts it again


def scan_enable(adapter):
    """The kernel enables the scan anew: the controller's duplicate filter starts empty."""
    adapter.sim_scan_off = False
    adapter.sim_reported = set()
    adapter.sim_cycle += 1
    cycle = adapter.sim_cycle

    def cycle_over():
        if adapter.sim_cycle == cycle and adapter.props[ADAPTER_IFACE]["Discovering"]:
            scan_enable(adapter)

    later(adapter.sim_scan_cycle, cycle_over)


def scan_disabled(adapter):
    adapter.sim_cycle += 1
    # The kernel's passive scan takes over the connects that waited for a report.
    for device in devices_on(adapter.path):
        go_ahead(device)


def discovering(adapter):
    return bool(adapter.props[ADAPTER_IFACE]["Discovering"])


def devices_on(adapter_path=None):
    """The devices on the adapter, or on every adapter."""
    return [obj for path, obj in list(mockobject.objects.items())
            if path.count("/") == 4 and "/dev_" in path
            and (adapter_path is None or path.startswith(adapter_path + "/dev_"))]


def prepare_adapter(path):
    adapter = mockobject.objects[path]
    adapter.sim_session = False
    adapter.sim_others = False
    adapter.sim_scan_off = False
    adapter.sim_refuse_discovery = False
    adapter.sim_slots = 1000
    adapter.sim_filter = dbus.Dictionary({}, signature="sv")
    adapter.sim_filter_duplicates = True
    adapter.sim_reported = set()
    adapter.sim_cycle = 0
    adapter.sim_scan_cycle = SCAN_CYCLE
    adapter.AddMethods(ADAPTER_IFACE, [
        ("StartDiscovery", "", "", start_discovery),
        ("StopDiscovery", "", "", stop_discovery),
        ("SetDiscoveryFilter", "a{sv}", "", set_discovery_filter),
    ])


def power(adapter_path, on, blocked=False):
    """Switched on or off; blocked, as bluetoothd 5.82 says an rfkill block:
    `PowerState` "off-blocked" in the same signal as `Powered` false, and
    "on" once it is powered again (5.66 has no `PowerState`)."""
    adapter = mockobject.objects[adapter_path]
    if powered(adapter) == on:
        return
    if on:
        changed = {"Powered": boolean(True)}
        if "PowerState" in adapter.props[ADAPTER_IFACE]:
            changed["PowerState"] = dbus.String("on", variant_level=1)
        emit_changed(adapter, ADAPTER_IFACE, changed)
        return
    changed = {"Powered": boolean(False)}
    if blocked:
        changed["PowerState"] = dbus.String("off-blocked", variant_level=1)
    if adapter.props[ADAPTER_IFACE]["Discovering"]:
        changed["Discovering"] = boolean(False)
    adapter.sim_session = False
    adapter.sim_others = False
    emit_changed(adapter, ADAPTER_IFACE, changed)
    adapter.sim_cycle += 1
    for device in devices_on(adapter_path):
        device.sim_pending = None  # never answered
        device.sim_awaits_report = False
        if device.props[DEVICE_IFACE]["Connected"]:
            drop_link(device)


# ---- The air ----------------------------------------------------------------

def advertise(device):
    """One advertisement of the device, as its adapter's controller hears it.
    A Kavrel display holds one link and stops advertising while it is linked."""
    adapter = adapter_of(device)
    if not powered(adapter) or not discovering(adapter) or adapter.sim_scan_off:
        return
    if linked_anywhere(device):
        return
    if adapter.sim_filter_duplicates and device.path in adapter.sim_reported:
        return
    adapter.sim_reported.add(device.path)
    report(device, device.sim_rssi)


def report(device, rssi):
    """bluetoothd gets an advertising report of the device."""
    device.sim_rssi = rssi
    emit_changed(device, DEVICE_IFACE, {"RSSI": dbus.Int16(rssi, variant_level=1)})
    go_ahead(device)


def go_ahead(device):
    """A Connect that waited for a report of the device is carried out."""
    if device.sim_pending is not None and device.sim_awaits_report:
        device.sim_awaits_report = False
        later(CONNECT_SETUP, device.sim_up)


def start_advertising(device):
    device.sim_air += 1
    air = device.sim_air

    def tick():
        if mockobject.objects.get(device.path) is not device or device.sim_air != air:
            return False
        advertise(device)
        return True

    GLib.timeout_add(int(ADV_INTERVAL * 1000), tick)


def stop_advertising(device):
    device.sim_air += 1


# ---- Devices ----------------------------------------------------------------

def linked_anywhere(device):
    """Linked through any adapter: its objects on every adapter share its address."""
    address = device.props[DEVICE_IFACE]["Address"]
    return any(other.props[DEVICE_IFACE]["Connected"] and other.props[DEVICE_IFACE]["Address"] == address
               for path, other in list(mockobject.objects.items())
               if path.startswith("/org/bluez/hci") and DEVICE_IFACE in other.props)


def links_on(adapter_path):
    return sum(1 for device in devices_on(adapter_path) if device.props[DEVICE_IFACE]["Connected"])


def connect(device, reply, fail):
    adapter = adapter_of(device)
    if not powered(adapter):
        fail(error("Failed", "Input/output error"))
        return
    if device.props[DEVICE_IFACE]["Connected"]:
        reply()
        return
    if device.sim_pending is not None:
        fail(error("Failed", "Operation already in progress"))
        return
    attempt = object()
    device.sim_pending = (attempt, reply, fail)
    device.sim_awaits_report = False
    device.sim_connects += 1

    def still_pending():
        return device.sim_pending is not None and device.sim_pending[0] is attempt

    if device.sim_refusal:
        name, message = device.sim_refusal
        refusal = dbus.exceptions.DBusException(message, name=name)
        if device.sim_refusals_left > 0:  # only the next few attempts fail
            device.sim_refusals_left -= 1
            if device.sim_refusals_left == 0:
                device.sim_refusal = None
        later(CONNECT_SETUP, lambda: still_pending() and finish_connect(device, refusal))
        return
    # A display linked through another adapter is silent: nothing to connect to.
    unheard = device.sim_absent or linked_anywhere(device)
    if unheard or links_on(adapter.path) >= adapter.sim_slots:
        later(CONNECT_ABORT if unheard else CONNECT_SETUP,
              lambda: still_pending() and finish_connect(device, error("Failed", "le-connection-abort-by-local")))
        return

    def up():
        if not still_pending():
            return
        if device.sim_signals_connected:
            emit_changed(device, DEVICE_IFACE, {"Connected": boolean(True)})
        else:
            device.props[DEVICE_IFACE]["Connected"] = boolean(True)  # "is already connected": no signal
        finish_connect(device, None)  # answered once the ATT channel is up
        later(device.sim_resolve_after, resolved)

    def resolved():
        if not device.props[DEVICE_IFACE]["Connected"]:
            return
        if device.sim_resolved_first and not device.sim_quiet:
            emit_changed(device, DEVICE_IFACE, {"ServicesResolved": boolean(True)})
        if device.sim_kind == "kavrel" and not device.sim_gatt:
            add_gatt(device)
        if device.sim_quiet:
            emit_changed(device, DEVICE_IFACE, {"Connected": boolean(True)})
        elif not device.sim_resolved_first:
            emit_changed(device, DEVICE_IFACE, {"ServicesResolved": boolean(True)})
        if device.sim_gap_name is not None and device.sim_gap_name != device.props[DEVICE_IFACE]["Name"]:
            emit_changed(device, DEVICE_IFACE, {"Name": dbus.String(device.sim_gap_name, variant_level=1),
                                                "Alias": dbus.String(device.sim_gap_name, variant_level=1)})

    device.sim_up = up
    if not discovering(adapter):
        later(CONNECT_SETUP, up)
        return
    device.sim_awaits_report = True
    later(CONNECT_ABORT, lambda: still_pending() and device.sim_awaits_report
          and finish_connect(device, error("Failed", "le-connection-abort-by-local")))


def finish_connect(device, failure):
    _, reply, fail = device.sim_pending
    device.sim_pending = None
    device.sim_awaits_report = False
    if failure is None:
        reply()
    else:
        fail(failure)


def disconnect(device, reply, _fail):
    if device.sim_pending is not None:
        finish_connect(device, error("Failed", "br-connection-canceled"))
        reply()
        return
    if not device.props[DEVICE_IFACE]["Connected"]:
        reply()
        return

    def down():
        if device.props[DEVICE_IFACE]["Connected"]:
            drop_link(device)
        reply()

    later(DISCONNECT_TIMER, down)


def drop_link(device):
    # As bluetoothd: the ATT channel's pending requests fail as it closes,
    # before the device is said to be disconnected (5.82, seen in the VM).
    characteristic = mockobject.objects.get(device.path + "/service0010/char0011") if device.sim_gatt else None
    if characteristic is not None and characteristic.sim_notify_pending is not None:
        pending, characteristic.sim_notify_pending = characteristic.sim_notify_pending, None
        pending(error("Failed", "Operation failed with ATT error: 0x0e"))
    device.props[DEVICE_IFACE]["Connected"] = boolean(False)
    emit_changed(device, DEVICE_IFACE, {"ServicesResolved": boolean(False), "Connected": boolean(False)})
    if device.sim_gatt:
        characteristic = mockobject.objects.get(device.path + "/service0010/char0011")
        if characteristic is not None:
            characteristic.sim_write_busy = False
            if characteristic.props[CHARACTERISTIC_IFACE]["Notifying"]:
                emit_changed(characteristic, CHARACTERISTIC_IFACE, {"Notifying": boolean(False)})


def remove_device(path):
    for child in sorted([p for p in mockobject.objects if p.startswith(path + "/")], reverse=True):
        interfaces = list(mockobject.objects[child].props.keys())
        root().RemoveObject(child)
        root().EmitSignal(OBJECT_MANAGER_IFACE, "InterfacesRemoved", "oas",
                          [dbus.ObjectPath(child), dbus.Array(interfaces, signature="s")])
    root().RemoveObject(path)
    root().EmitSignal(OBJECT_MANAGER_IFACE, "InterfacesRemoved", "oas",
                      [dbus.ObjectPath(path), dbus.Array([DEVICE_IFACE], signature="s")])


def connected(obj):
    device = mockobject.objects.get(obj.path.split("/service")[0])
    return device is not None and bool(device.props[DEVICE_IFACE]["Connected"])


def write_value(characteristic, reply, fail, value, options):
    del value, options  # recorded in the call log
    if not connected(characteristic):
        fail(error("Failed", "Not connected"))
        return
    if characteristic.sim_write_busy:
        fail(error("InProgress", "In Progress"))
        return
    if characteristic.sim_write_failure:
        name, message = characteristic.sim_write_failure
        fail(dbus.exceptions.DBusException(message, name=name))
        return
    if not characteristic.sim_write_delay:
        reply()
        return
    characteristic.sim_write_busy = True

    def answered():
        if characteristic.sim_write_busy:
            characteristic.sim_write_busy = False
            reply()

    later(characteristic.sim_write_delay, answered)


def start_notify(characteristic, reply, fail):
    if not connected(characteristic):
        reply()  # bluetoothd takes the subscription and answers at once
        return

    def enabled():
        # The device's answer to the descriptor's write; a link that ends
        # meanwhile fails it (drop_link).
        if characteristic.sim_notify_pending is not fail:
            return
        characteristic.sim_notify_pending = None
        if characteristic.sim_notify_failure:
            name, message = characteristic.sim_notify_failure
            fail(dbus.exceptions.DBusException(message, name=name))
            return
        if not characteristic.props[CHARACTERISTIC_IFACE]["Notifying"]:
            emit_changed(characteristic, CHARACTERISTIC_IFACE, {"Notifying": boolean(True)})
        reply()
    characteristic.sim_notify_pending = fail
    if characteristic.sim_notify_delay:
        later(characteristic.sim_notify_delay, enabled)
    else:
        enabled()


def add_gatt(device):
    """The Kavrel service as bluetoothd announces it once it has browsed the device."""
    device.sim_gatt = True
    path = device.path
    service = path + "/service0010"
    characteristic = service + "/char0011"
    descriptor = characteristic + "/desc0012"
    objects = [
        (service, "org.bluez.GattService1", {
            "UUID": SERVICE_UUID, "Primary": dbus.Boolean(True), "Device": dbus.ObjectPath(path),
            "Includes": dbus.Array([], signature="o")}),
        (characteristic, CHARACTERISTIC_IFACE, {
            "UUID": CHARACTERISTIC_UUID, "Service": dbus.ObjectPath(service),
            "Value": dbus.Array([], signature="y"),
            "Flags": dbus.Array(["write", "indicate"], signature="s"), "Notifying": dbus.Boolean(False)}),
        (descriptor, "org.bluez.GattDescriptor1", {
            "UUID": CCCD_UUID, "Characteristic": dbus.ObjectPath(characteristic),
            "Value": dbus.Array([], signature="y")}),
    ]
    for object_path, interface, properties in objects:
        root().AddObject(object_path, interface, properties, [])
        if device.sim_announces_gatt:
            root().EmitSignal(OBJECT_MANAGER_IFACE, "InterfacesAdded", "oa{sa{sv}}",
                              [dbus.ObjectPath(object_path), {interface: properties}])
    chrc = mockobject.objects[characteristic]
    chrc.sim_write_busy = False
    # How the display answers writes is the display's, whichever link it is on.
    chrc.sim_write_delay = device.sim_write_delay
    chrc.sim_write_failure = device.sim_write_failure
    chrc.sim_notify_delay = 0
    chrc.sim_notify_pending = None  # the failure of a StartNotify not yet answered
    chrc.sim_notify_failure = None
    async_method(chrc, CHARACTERISTIC_IFACE, "WriteValue", "aya{sv}", "", write_value)
    async_method(chrc, CHARACTERISTIC_IFACE, "StartNotify", "", "", start_notify)
    chrc.AddMethod(CHARACTERISTIC_IFACE, "StopNotify", "", "", "")


def prepare_device(path, kind):
    device = mockobject.objects[path]
    device.sim_kind = "kavrel" if kind in ("kavrel", "quiet") else kind
    device.sim_announces_gatt = kind != "quiet"
    device.sim_gatt = False
    device.sim_pending = None
    device.sim_signals_connected = False
    device.sim_refusal = None
    device.sim_refusals_left = 0  # 0: every attempt while sim_refusal is set
    device.sim_connects = 0
    device.sim_absent = False
    device.sim_gap_name = None
    device.sim_write_delay = 0
    device.sim_write_failure = None
    device.sim_quiet = kind == "quiet"  # a daemon that never says it resolved the services
    device.sim_resolve_after = RESOLVE_AFTER
    device.sim_resolved_first = False
    device.sim_rssi = int(device.props[DEVICE_IFACE].get("RSSI", -79))
    device.sim_air = 0
    device.sim_up = None
    device.sim_awaits_report = False
    start_advertising(device)
    async_method(device, DEVICE_IFACE, "Connect", "", "", connect)
    async_method(device, DEVICE_IFACE, "Disconnect", "", "", disconnect)
    if kind in ("kavrel", "quiet"):
        emit_changed(device, DEVICE_IFACE, {"UUIDs": dbus.Array([SERVICE_UUID], signature="s", variant_level=1)})


# ---- The harness's controls ---------------------------------------------------
# An adapter or a device comes with bluetoothd's methods in place in the same
# call, so that nobody can call one that is not there yet.

@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature="ss", out_signature="s")
def AddAdapter(self, device_name, system_name):  # pylint: disable=invalid-name
    path = bluez5.AddAdapter(self, device_name, system_name)
    prepare_adapter(path)
    return path


def sim_add_device(self, adapter, address, alias, kind):
    path = bluez5.AddDevice(self, adapter, address, alias)
    prepare_device(path, str(kind))
    return path


def sim_set(_self, path, key, value):
    """Sets one behaviour of a device, adapter or characteristic."""
    obj = mockobject.objects[str(path)]
    key = str(key)
    if key in ("refusal", "write_failure", "notify_failure"):  # "org.bluez.Error.Name message...", or "" for none
        words = str(value).split(" ", 1)
        setattr(obj, "sim_" + key, (words[0], words[1] if len(words) > 1 else "") if str(value) else None)
    elif key == "refusals_left":
        obj.sim_refusals_left = int(value)
    elif key in ("absent", "signals_connected", "refuse_discovery", "filter_duplicates", "resolved_first"):
        setattr(obj, "sim_" + key, bool(value))
        if key == "absent":  # a device that is not there does not advertise
            (stop_advertising if bool(value) else start_advertising)(obj)
    elif key == "advertising":
        (start_advertising if bool(value) else stop_advertising)(obj)
    elif key == "others_discover":
        others_discover(obj, bool(value))
    elif key == "scan_cycle":
        obj.sim_scan_cycle = float(value)
    elif key in ("slots",):
        obj.sim_slots = int(value)
    elif key == "resolve_after":
        obj.sim_resolve_after = float(value)
    elif key in ("write_delay",):
        obj.sim_write_delay = float(value)
    elif key == "notify_delay":
        obj.sim_notify_delay = float(value)
    elif key == "gap_name":
        obj.sim_gap_name = str(value)
    elif key == "delay":
        root().sim_delay = float(value)
    else:
        raise dbus.exceptions.DBusException("unknown setting " + key, name="org.kavrel.Sim.Error")


def sim_power(_self, adapter_path, on):
    power(str(adapter_path), bool(on))


def sim_block(_self, adapter_path):
    power(str(adapter_path), False, blocked=True)


def sim_remove_device(_self, path):
    remove_device(str(path))


def sim_pending(_self, path):
    return mockobject.objects[str(path)].sim_pending is not None


def sim_connects(_self, path):
    return mockobject.objects[str(path)].sim_connects


def sim_filter(_self, adapter_path):
    return mockobject.objects[str(adapter_path)].sim_filter


def sim_report(_self, path, rssi):
    report(mockobject.objects[str(path)], int(rssi))


def sim_advertise(_self, path, rssi):
    device = mockobject.objects[str(path)]
    device.sim_rssi = int(rssi)
    advertise(device)


def sim_storm(_self, seconds, per_second):
    """Reports of every device in turn, per_second of them for seconds, each
    with another RSSI than its last (a benchmark's storm); returns at once."""
    devices = devices_on()
    tick = 0.01
    state = {"left": int(seconds / tick), "next": 0, "owed": 0.0}
    root().sim_storm_sent = 0

    def burst():
        state["owed"] += per_second * tick
        while state["owed"] >= 1 and devices:
            device = devices[state["next"] % len(devices)]
            state["next"] += 1
            state["owed"] -= 1
            if mockobject.objects.get(device.path) is device:
                report(device, -60 if device.sim_rssi != -60 else -61)
                root().sim_storm_sent += 1
        state["left"] -= 1
        return state["left"] > 0

    GLib.timeout_add(int(tick * 1000), burst)


def sim_storm_sent(_self):
    return root().sim_storm_sent


def sim_other_connects(_self, path):
    """The same Connect as a client's, answered to nobody: bluetoothd's own
    reconnect, or another program's. Not counted as this client's."""
    device = mockobject.objects[str(path)]
    counted = device.sim_connects
    connect(device, lambda: None, lambda _error: None)
    device.sim_connects = counted


def sim_drop(_self, path):
    drop_link(mockobject.objects[str(path)])


def load(mock, parameters):
    bluez5.load(mock, parameters)
    mock.sim_delay = 0.0
    mock.sim_storm_sent = 0
    mock.AddMethods(SIM_IFACE, [
        ("AddDevice", "ssss", "s", sim_add_device),
        ("Set", "osv", "", sim_set),
        ("Power", "ob", "", sim_power),
        ("Block", "o", "", sim_block),
        ("RemoveDevice", "o", "", sim_remove_device),
        ("Drop", "o", "", sim_drop),
        ("OtherConnects", "o", "", sim_other_connects),
        ("Filter", "o", "a{sv}", sim_filter),
        ("Pending", "o", "b", sim_pending),
        ("Connects", "o", "u", sim_connects),
        ("Report", "on", "", sim_report),
        ("Advertise", "on", "", sim_advertise),
        ("Storm", "dd", "", sim_storm),
        ("StormSent", "", "u", sim_storm_sent),
    ])
