/*
 * Mirrors bluetoothd's object tree in four maps keyed by object path and turns changes into
 * listener calls. Snapshots and single announcements share interfacesAdded, while device
 * properties from an announcement or a later change share deviceProperties, which decides what
 * counts as an advertisement or a connection change. A change for a path that is not in the maps
 * is dropped, so an object must be added before its changes count. What a listener call reports is
 * applied before the call, except a characteristic's value, which is passed on without being kept.
 */
#include "platform/ble/bluez/BluezObjects.h"

#include <utility>

namespace platform::bluez {
namespace {

// /org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF -> AA:BB:CC:DD:EE:FF
QString addressFromPath(const QString& path) {
  // The match is five characters long, so at + 5 is the first address digit; a path without it
  // gives an empty address.
  const qsizetype at = path.lastIndexOf(QLatin1String("/dev_"));
  return at < 0 ? QString() : path.mid(at + 5).replace(QLatin1Char('_'), QLatin1Char(':'));
}

// The slash test keeps siblings with a common prefix apart: /org/bluez/hci1 has 15 characters, and
// in /org/bluez/hci10 the character at index 15 is 0, not a slash. The size test comes first to
// keep that index in range, and it also means no path is under itself.
bool isUnder(const QString& path, const QString& parent) {
  return path.size() > parent.size() && path.startsWith(parent) && path[parent.size()] == QLatin1Char('/');
}

template <class Map>
void eraseUnder(Map& map, const QString& parent) {
  for (auto it = map.begin(); it != map.end();) {
    it = isUnder(it->first, parent) ? map.erase(it) : std::next(it);
  }
}

}  // namespace

QString parentPath(const QString& path) {
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  // A slash at 0 (/org) or none at all (-1) means no parent.
  return slash <= 0 ? QString() : path.left(slash);
}

// Without a slash, -1 + 1 is 0 and the whole string is the name.
QString nodeName(const QString& path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

// Drops the objects without telling the listener; the listener and the rfkill reader stay set.
void BluezObjects::clear() {
  adapters_.clear();
  devices_.clear();
  services_.clear();
  characteristics_.clear();
}

void BluezObjects::load(const ObjectMap& objects) {
  // With the listener moved out, its functions are empty and interfacesAdded skips the calls.
  // Entries that the snapshot lacks stay as they were: only clear() empties the maps.
  Listener listener = std::exchange(listener_, {});
  for (auto it = objects.cbegin(); it != objects.cend(); ++it) interfacesAdded(it.key(), it.value());
  listener_ = std::move(listener);
}

// The pointer survives changes to other entries, as std::map does not move its nodes, but not the
// removal of this path or clear().
const BluezObjects::Device* BluezObjects::device(const QString& path) const {
  const auto it = devices_.find(path);
  return it == devices_.end() ? nullptr : &it->second;
}

const BluezObjects::Adapter* BluezObjects::adapter(const QString& path) const {
  const auto it = adapters_.find(path);
  return it == adapters_.end() ? nullptr : &it->second;
}

const BluezObjects::Characteristic* BluezObjects::characteristic(const QString& path) const {
  const auto it = characteristics_.find(path);
  return it == characteristics_.end() ? nullptr : &it->second;
}

QString BluezObjects::devicePath(const QString& adapterPath, const QString& address) const {
  for (const auto& [path, device] : devices_) {
    if (device.adapterPath == adapterPath && device.address.compare(address, Qt::CaseInsensitive) == 0) return path;
  }
  return {};
}

std::vector<QString> BluezObjects::devicePaths(const QString& address, bool linkedOnly) const {
  std::vector<QString> paths;
  for (const auto& [path, device] : devices_) {
    if (device.address.compare(address, Qt::CaseInsensitive) == 0 && (!linkedOnly || device.linked()))
      paths.push_back(path);
  }
  return paths;
}

QString BluezObjects::characteristicPath(const QString& devicePath, const QString& serviceUuid,
                                         const QString& characteristicUuid) const {
  for (const auto& [path, characteristic] : characteristics_) {
    // One UUID can occur under several services and devices, so a match here is only a candidate
    // until its service fits too. A characteristic whose service is not in the map is passed over.
    if (characteristic.uuid.compare(characteristicUuid, Qt::CaseInsensitive) != 0) continue;
    const auto service = services_.find(characteristic.servicePath);
    if (service != services_.end() && service->second.devicePath == devicePath &&
        service->second.uuid.compare(serviceUuid, Qt::CaseInsensitive) == 0) {
      return path;
    }
  }
  return {};
}

QString BluezObjects::Adapter::offReason() const {
  return blocked ? QStringLiteral("blocked (airplane mode or its radio switch: rfkill)")
                 : QStringLiteral("switched off");
}

QString BluezObjects::Adapter::offLine() const {
  return blocked ? QStringLiteral("Bluetooth: adapter %1 is %2; it serves again once unblocked").arg(name, offReason())
                 : QStringLiteral("Bluetooth: adapter %1 is switched off").arg(name);
}

// The kernel's word for why it is off, where bluetoothd gives none: read
// as the adapter goes off, before the line that says so.
void BluezObjects::readSwitch(Adapter& adapter) const {
  // bluetoothd's own word outranks the kernel's: once it has sent a PowerState, the switch is not
  // read again for this adapter.
  if (adapter.powerStateSaid) return;
  // An adapter that is on is never marked blocked here, and without a reader the answer is no.
  adapter.blocked = !adapter.powered && rfkill_ && rfkill_(adapter.name);
}

void BluezObjects::interfacesAdded(const QString& path, const InterfaceMap& interfaces) {
  if (!path.startsWith(QLatin1String("/org/bluez/"))) return;
  if (const auto it = interfaces.constFind(adapterInterface); it != interfaces.cend()) {
    // Asked before operator[] creates the entry, so a second announcement of the same adapter is
    // not told as new.
    const bool known = adapters_.count(path) > 0;
    Adapter& adapter = adapters_[path];
    adapter.name = nodeName(path);
    // A property absent from the message keeps its earlier value.
    adapter.powered = it->powered.value_or(adapter.powered);
    if (const std::optional<QString>& state = it->powerState) {
      adapter.powerStateSaid = true;
      adapter.blocked = *state == QLatin1String("off-blocked");
    } else {
      // Needs the powered state stored above.
      readSwitch(adapter);
    }
    adapter.discovering = it->discovering.value_or(adapter.discovering);
    if (!known && listener_.adapterAdded) listener_.adapterAdded(path);
  }
  if (const auto it = interfaces.constFind(deviceInterface); it != interfaces.cend()) {
    Device& device = devices_[path];
    device.adapterPath = parentPath(path);
    // The address from the path is a default that an Address property overrides in
    // deviceProperties.
    device.address = addressFromPath(path);
    deviceProperties(path, device, *it, true);
  }
  if (const auto it = interfaces.constFind(serviceInterface); it != interfaces.cend()) {
    services_[path] = {parentPath(path), it->uuid.value_or(QString())};
  }
  if (const auto it = interfaces.constFind(characteristicInterface); it != interfaces.cend()) {
    characteristics_[path] = {parentPath(path), it->uuid.value_or(QString())};
  }
}

void BluezObjects::interfacesRemoved(const QString& path, const QStringList& interfaces) {
  if (interfaces.contains(characteristicInterface)) characteristics_.erase(path);
  if (interfaces.contains(serviceInterface)) services_.erase(path);
  // The count from erase keeps an unknown device silent. The entry is gone before the listener
  // hears of it, so a lookup from deviceRemoved finds nothing.
  if (interfaces.contains(deviceInterface) && devices_.erase(path) > 0) {
    // A removed device takes its GATT objects with it, announced or not.
    eraseUnder(services_, path);
    eraseUnder(characteristics_, path);
    if (listener_.deviceRemoved) listener_.deviceRemoved(path);
  }
  if (interfaces.contains(adapterInterface) && adapters_.erase(path) > 0) {
    // Paths are collected first because the recursive call erases from devices_, which would
    // invalidate the iterator of a loop over it.
    std::vector<QString> gone;
    for (const auto& [devicePath, device] : devices_) {
      if (device.adapterPath == path) gone.push_back(devicePath);
    }
    // Each device goes the same way as one removed by bluetoothd, so deviceRemoved comes for all
    // of them before adapterRemoved.
    for (const QString& devicePath : gone) interfacesRemoved(devicePath, {deviceInterface});
    if (listener_.adapterRemoved) listener_.adapterRemoved(path);
  }
}

void BluezObjects::propertiesChanged(const QString& path, const QString& interface, const Properties& changed,
                                     const QStringList& invalidated) {
  if (interface == adapterInterface) {
    const auto it = adapters_.find(path);
    if (it == adapters_.end()) return;
    // Why first, then power: switched off, an adapter stops discovering too.
    if (changed.powerState) {
      it->second.powerStateSaid = true;
      it->second.blocked = *changed.powerState == QLatin1String("off-blocked");
    }
    // Only a real change of power is told, while Discovering below is passed on even when it
    // repeats. The iterator is used again after the call, so poweredChanged must not remove this
    // adapter.
    if (const auto powered = changed.powered; powered && *powered != it->second.powered) {
      it->second.powered = *powered;
      readSwitch(it->second);
      if (listener_.poweredChanged) listener_.poweredChanged(path, *powered);
    }
    if (const auto discovering = changed.discovering) {
      it->second.discovering = *discovering;
      if (listener_.discoveringChanged) listener_.discoveringChanged(path, *discovering);
    }
  } else if (interface == deviceInterface) {
    const auto it = devices_.find(path);
    if (it == devices_.end()) return;
    // Reset before the new values are taken: advertising data in the same message then finds no
    // old strength to count as heard, while an RSSI in the message is still stored.
    if (invalidated.contains(QStringLiteral("RSSI"))) it->second.rssi.reset();
    deviceProperties(path, it->second, changed, false);
  } else if (interface == characteristicInterface) {
    if (!characteristics_.count(path)) return;
    if (changed.value && listener_.valueChanged) listener_.valueChanged(path, *changed.value);
  }
}

// `added` marks an object's announcement as against a later change: its advertising data alone is
// no proof of hearing the device now, and its Connected counts only if it differs from what is
// stored.
void BluezObjects::deviceProperties(const QString& path, Device& device, const Properties& properties, bool added) {
  if (properties.address) device.address = *properties.address;
  if (properties.name) device.name = *properties.name;
  const bool wasConnected = device.connected;
  const bool wasResolved = device.servicesResolved;
  device.connected = properties.connected.value_or(device.connected);
  if (properties.connected) ++device.connectedSaid;
  device.servicesResolved = properties.servicesResolved.value_or(device.servicesResolved);

  // RSSI 0 is what a device only remembered reports: nothing heard now.
  const std::optional<int> rssi = properties.rssi;
  bool heard = false;
  // With -60 stored, a change that brings only ManufacturerData is heard again at -60. An RSSI of
  // 0 never overwrites the stored strength.
  if (rssi && *rssi != 0) {
    device.rssi = rssi;
    heard = true;
  } else if (!added && properties.advertisingData) {
    heard = device.rssi.has_value();  // the same strength, new data: heard again
  }
  if (heard && listener_.advertisement) listener_.advertisement(path, device);
  // Lets a repeated Connected through even when the value is the same, as when false follows
  // false.
  const bool said = properties.connected && !added;
  if ((said || device.connected != wasConnected || device.servicesResolved != wasResolved) && listener_.deviceChanged) {
    listener_.deviceChanged(path);
  }
}

}  // namespace platform::bluez
