#pragma once

#include <QDBusObjectPath>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <chrono>

#include "platform/ble/bluez/BluezObjects.h"

class QDBusMessage;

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
QString reason(const QDBusMessage& reply, std::chrono::milliseconds timeout);
QString noAnswerWithin(std::chrono::milliseconds timeout);

bool isError(const QDBusMessage& reply);

using ObjectMap = QMap<QDBusObjectPath, InterfaceMap>;
// The objects of an answer to GetManagedObjects; none for an error or an
// answer of another shape.
ObjectMap managedObjects(const QDBusMessage& reply);
// The properties of an answer to GetAll; none for an error or an answer of
// another shape.
QVariantMap propertyMap(const QDBusMessage& reply);

inline const QString introspectableInterface = QStringLiteral("org.freedesktop.DBus.Introspectable");
// The names of the child nodes in an answer to Introspect; none if it is not
// introspection data.
QStringList childNodes(const QString& xml);

}  // namespace platform::bluez
