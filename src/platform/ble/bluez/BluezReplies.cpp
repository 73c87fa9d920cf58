#include "platform/ble/bluez/BluezReplies.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QXmlStreamReader>

namespace platform::bluez {

bool isNoAnswer(const QString& errorName) {
  return errorName == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
         errorName == QLatin1String("org.freedesktop.DBus.Error.Timeout");
}

bool meansNotRunning(const QString& errorName) {
  return errorName == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
         errorName == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
         errorName.startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn.")) ||
         errorName.startsWith(QLatin1String("org.freedesktop.systemd1."));
}

QString noAnswerWithin(std::chrono::milliseconds timeout) {
  return QStringLiteral("no answer within %1 s").arg(timeout.count() / 1000.0);
}

bool isError(const QDBusMessage& reply) { return reply.type() == QDBusMessage::ErrorMessage; }

ObjectMap managedObjects(const QDBusMessage& reply) {
  if (isError(reply) || reply.signature() != QLatin1String("a{oa{sa{sv}}}")) return {};
  return qdbus_cast<ObjectMap>(reply.arguments().value(0).value<QDBusArgument>());
}

QVariantMap propertyMap(const QDBusMessage& reply) {
  if (isError(reply) || reply.signature() != QLatin1String("a{sv}")) return {};
  return qdbus_cast<QVariantMap>(reply.arguments().value(0).value<QDBusArgument>());
}

// Only the top node's own children: <node><node name="service0010"/></node>.
QStringList childNodes(const QString& xml) {
  QStringList names;
  QXmlStreamReader reader(xml);
  int depth = 0;
  while (!reader.atEnd()) {
    const QXmlStreamReader::TokenType token = reader.readNext();
    if (token == QXmlStreamReader::StartElement) {
      ++depth;
      if (depth == 2 && reader.name() == QLatin1String("node")) {
        const QString name = reader.attributes().value(QLatin1String("name")).toString();
        if (!name.isEmpty() && !name.contains(QLatin1Char('/'))) names << name;
      }
    } else if (token == QXmlStreamReader::EndElement) {
      --depth;
    }
  }
  return reader.hasError() ? QStringList{} : names;
}

QString reason(const QDBusMessage& reply, std::chrono::milliseconds timeout) {
  if (isNoAnswer(reply.errorName())) return noAnswerWithin(timeout);
  return reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
}

}  // namespace platform::bluez
