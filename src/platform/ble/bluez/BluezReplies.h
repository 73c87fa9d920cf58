#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

#include "platform/ble/bluez/BluezObjects.h"
#include "platform/ble/bluez/BusMessage.h"

// What an answer of the bus or of bluetoothd means, by its error name.
namespace platform::bluez {

// The call timed out: bluetoothd is there but does not answer.
bool isNoAnswer(const QString& errorName);

// Nobody owns bluetoothd's name and the bus cannot start it: not installed,
// not running, or its unit disabled or missing (systemd's NoSuchUnit), or a
// start that failed.
bool meansNotRunning(const QString& errorName);

// The refusal or failure in bluetoothd's own words (error name and message),
// or "no answer within N s" for a call that timed out after `timeout`.
QString reason(const BusMessage& reply, std::chrono::milliseconds timeout);
QString noAnswerWithin(std::chrono::milliseconds timeout);

inline bool isError(const BusMessage& reply) { return reply.isError(); }

// By path: an adapter comes before the devices under it.
using ObjectMap = QMap<QString, InterfaceMap>;
// The objects of an answer to GetManagedObjects; none for an error or an
// answer of another shape.
ObjectMap managedObjects(const BusMessage& reply);
// The properties of an answer to GetAll; none for an error or an answer of
// another shape.
std::optional<Properties> propertyMap(const BusMessage& reply);
// The text of an answer to Introspect; empty for an error or another shape.
QString introspection(const BusMessage& reply);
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
