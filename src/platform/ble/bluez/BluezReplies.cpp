/*
 * Sorts D-Bus error names into timeouts and a service that is absent, and puts a failed reply into
 * words.
 */
#include "platform/ble/bluez/BluezReplies.h"

namespace platform::bluez {

bool isNoAnswer(const QString& errorName) {
  return errorName == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
         errorName == QLatin1String("org.freedesktop.DBus.Error.Timeout");
}

bool meansNotRunning(const QString& errorName) {
  // The last two are prefixes, so every spawn failure and every systemd error counts.
  return errorName == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
         errorName == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
         errorName.startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn.")) ||
         errorName.startsWith(QLatin1String("org.freedesktop.systemd1."));
}

QString noAnswerWithin(std::chrono::milliseconds timeout) {
  // Dividing by 1000.0 keeps fractions: 2500 ms reads as 2.5 s, 5000 ms as 5 s.
  return QStringLiteral("no answer within %1 s").arg(timeout.count() / 1000.0);
}

QString reason(const BusMessage& reply, std::chrono::milliseconds timeout) {
  if (isNoAnswer(reply.errorName())) return noAnswerWithin(timeout);
  return reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
}

}  // namespace platform::bluez
