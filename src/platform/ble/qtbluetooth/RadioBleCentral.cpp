#include "platform/ble/qtbluetooth/RadioBleCentral.h"

#include <QVariantMap>

#include "platform/ble/qtbluetooth/RadioLink.h"
#include "platform/errors/ErrorHandler.h"
#include "platform/time/ReportLater.h"

namespace platform {

RadioBleCentral::RadioBleCentral(std::shared_ptr<QtRadio> radio)
    : radio_(std::move(radio)), scanner_(std::make_unique<AgentScanner>(*radio_)) {
  hearing_ = scanner_->advertisements.listen([this](const QString& name, const QString& deviceId, int rssi) {
    deliverScanResult(QVariantMap{
        {QStringLiteral("name"), name}, {QStringLiteral("deviceId"), deviceId}, {QStringLiteral("rssi"), rssi}});
  });
  scanner_->checkAvailability();
}

RadioBleCentral::~RadioBleCentral() {
  for (auto& [id, link] : links_) delete link;
}

void RadioBleCentral::startScan() { scanner_->start(); }

void RadioBleCentral::stopScan() { scanner_->stop(); }

RadioLink* RadioBleCentral::find(const QString& deviceId) const {
  const auto it = links_.find(deviceId);
  return it == links_.end() ? nullptr : it->second;
}

RadioLink* RadioBleCentral::readyLink(const QString& deviceId, const QString& service, const QString& request) const {
  RadioLink* link = find(deviceId);
  if (!link || !link->isReady() || service.compare(kavrelServiceUuid, Qt::CaseInsensitive) != 0) {
    reportLater(QStringLiteral("Bluetooth: %1 %2 failed: not connected to service %3").arg(request, deviceId, service));
    return nullptr;
  }
  return link;
}

void RadioBleCentral::connect(const QString& deviceId) {
  if (RadioLink* link = find(deviceId)) {
    // Every request is answered by an event: an open link answers at once,
    // a link being set up will answer with its outcome.
    if (link->isReady()) {
      timers_.soon(lifetime_.guard([this, deviceId] {
        if (RadioLink* ready = find(deviceId); ready && ready->isReady()) {
          deliverConnection(deviceId, ConnectionState::Connected);
        }
      }));
    } else if (!link->isOpening()) {
      reportLater(QStringLiteral("Bluetooth: %1 is still disconnecting; connect it again afterwards").arg(deviceId));
    }
    return;
  }
  auto* link = new RadioLink(*this, *radio_, deviceId);
  links_[deviceId] = link;
  link->open();
}

void RadioBleCentral::disconnect(const QString& deviceId) {
  if (RadioLink* link = find(deviceId)) {
    link->close();
    return;
  }
  // Nothing to take down, but the caller relies on the event.
  timers_.soon(lifetime_.guard([this, deviceId] { deliverConnection(deviceId, ConnectionState::Disconnected); }));
}

// A request that fails is reported once it has returned, never thrown at its
// caller: the caller has moved on (a test print goes on to the next device).
void RadioBleCentral::enableIndications(const QString& deviceId, const QString& service,
                                        const QString& characteristic) {
  if (RadioLink* link = readyLink(deviceId, service, QStringLiteral("enabling indications on"))) {
    link->enableIndications(characteristic);
  }
}

void RadioBleCentral::writeWithResponse(const QString& deviceId, const QString& service, const QString& characteristic,
                                        const QByteArray& value) {
  if (RadioLink* link = readyLink(deviceId, service, QStringLiteral("write to"))) link->write(characteristic, value);
}

void RadioBleCentral::linkClosed(const QString& deviceId) {
  const auto it = links_.find(deviceId);
  if (it == links_.end()) return;
  it->second->deleteLater();
  links_.erase(it);
  // Qt's Windows backend reports a link down inside disconnectFromDevice():
  // the event comes after the request that caused it has returned.
  timers_.soon(lifetime_.guard([this, deviceId] { deliverConnection(deviceId, ConnectionState::Disconnected); }));
}

}  // namespace platform
