#include "platform/ble/bluez/BluezSignals.h"

#include <dbus/dbus.h>

#include <cstring>

#include "platform/ble/bluez/BluezWire.h"

namespace platform::bluez {
namespace {

constexpr const char* objectManager = "org.freedesktop.DBus.ObjectManager";

QString objectPath(DBusMessageIter& at) {
  const char* path = nullptr;
  dbus_message_iter_get_basic(&at, &path);
  return QString::fromUtf8(path);
}

// The interfaces the mirror keeps, without a copy each time.
QString interfaceName(const char* name) {
  for (const QString* known : {&deviceInterface, &adapterInterface, &characteristicInterface, &serviceInterface}) {
    if (*known == QLatin1String(name)) return *known;
  }
  return QString::fromUtf8(name);
}

}  // namespace

Applied applySignal(BluezObjects& objects, const BusMessage& signal) {
  DBusMessageIter at;
  const char* signature = signal.signature();
  if (signal.isSignal("org.freedesktop.DBus.Properties", "PropertiesChanged")) {
    if (std::strcmp(signature, "sa{sv}as") != 0 || !dbus_message_iter_init(signal.raw(), &at)) return Applied::Nothing;
    const char* interface = nullptr;
    dbus_message_iter_get_basic(&at, &interface);
    dbus_message_iter_next(&at);
    const Properties changed = readProperties(at);
    dbus_message_iter_next(&at);
    objects.propertiesChanged(signal.path(), interfaceName(interface), changed, readStrings(at));
    return Applied::Applied;
  }
  if (signal.isSignal(objectManager, "InterfacesAdded")) {
    if (std::strcmp(signature, "oa{sa{sv}}") != 0 || !dbus_message_iter_init(signal.raw(), &at))
      return Applied::Nothing;
    const QString path = objectPath(at);
    dbus_message_iter_next(&at);
    const InterfaceMap interfaces = readInterfaces(at);
    objects.interfacesAdded(path, interfaces);
    return interfaces.contains(deviceInterface) ? Applied::DeviceAdded : Applied::Applied;
  }
  if (signal.isSignal(objectManager, "InterfacesRemoved")) {
    if (std::strcmp(signature, "oas") != 0 || !dbus_message_iter_init(signal.raw(), &at)) return Applied::Nothing;
    const QString path = objectPath(at);
    dbus_message_iter_next(&at);
    objects.interfacesRemoved(path, readStrings(at));
    return Applied::Applied;
  }
  return Applied::Nothing;
}

}  // namespace platform::bluez
