#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

#include "platform/ble/bluez/BluezObjects.h"
#include "platform/ble/bluez/BusMessage.h"

// bluetoothd's messages read off the wire: what its answers and signals
// carry, decoded into the mirror's own types.
namespace platform::bluez {

// The objects of an answer to GetManagedObjects; none for an error or an
// answer of another shape.
ObjectMap managedObjects(const BusMessage& reply);
// The properties of an answer to GetAll; none for an error or an answer of
// another shape.
std::optional<Properties> propertyMap(const BusMessage& reply);
// The text of an answer to Introspect; empty for an error or another shape.
QString introspection(const BusMessage& reply);
// The one string of an answer; none for an error or another shape.
std::optional<QString> text(const BusMessage& reply);

// A signal that changes bluetoothd's objects, decoded: only the properties
// that the mirror keeps are read. None for another signal, or one of
// another shape.
struct PropertiesChange {
  QString path;
  QString interface;
  Properties changed;
  QStringList invalidated;
};
struct InterfacesAdded {
  QString path;
  InterfaceMap interfaces;
};
struct InterfacesRemoved {
  QString path;
  QStringList interfaces;
};
using ObjectSignal = std::variant<std::monostate, PropertiesChange, InterfacesAdded, InterfacesRemoved>;
ObjectSignal objectSignal(const BusMessage& signal);

// The bus's NameOwnerChanged; none for one of another shape. An owner that
// is empty: none before, or none now.
struct OwnerChange {
  QString name;
  QString oldOwner;
  QString newOwner;
};
std::optional<OwnerChange> ownerChange(const BusMessage& signal);
// a{sv} at the iterator: only the properties that the mirror keeps are read,
// each checked for bluetoothd's type; the rest are skipped unread.
Properties readProperties(DBusMessageIter& at);
// a{sa{sv}} at the iterator, each map read as `readProperties` reads it.
InterfaceMap readInterfaces(DBusMessageIter& at);

inline const QString introspectableInterface = QStringLiteral("org.freedesktop.DBus.Introspectable");
// The names of the child nodes in an answer to Introspect; none if it is not
// introspection data. A name that could not be part of an object path is
// left out.
QStringList childNodes(const QString& xml);

}  // namespace platform::bluez
