/*
 * Puts request kinds into words and passes connection events and values to the handler slots of
 * BleCentralBase. Handlers run inside guarded, so what they throw is reported and does not reach
 * the service.
 */
#include "platform/ble/BleCentral.h"

#include "platform/errors/ErrorHandler.h"

namespace platform {

QString requestName(BleRequest request) {
  switch (request) {
    case BleRequest::StartScan: return QStringLiteral("start scanning");
    case BleRequest::StopScan: return QStringLiteral("stop scanning");
    case BleRequest::Connect: return QStringLiteral("connect");
    case BleRequest::Disconnect: return QStringLiteral("disconnect");
    case BleRequest::EnableIndications: return QStringLiteral("enable indications");
    case BleRequest::Write: return QStringLiteral("write");
  }
  // Reached only by a value outside the enumerators; each of them returns above.
  return {};
}

void BleCentralBase::deliverConnection(const QString& deviceId, ConnectionState state) {
  // A copy: the handler may replace its own slot while it runs.
  if (const ConnectionHandler handler = connectionHandler_) guarded([&] { handler(deviceId, state); });
}

void BleCentralBase::deliverValue(const QString& deviceId, const QString& characteristicId, const QByteArray& value) {
  // Copied for the same reason as the connection handler; with an empty slot the value is dropped.
  if (const ValueHandler handler = valueHandler_) {
    guarded([&] { handler(deviceId, characteristicId, value); });
  }
}

}  // namespace platform
