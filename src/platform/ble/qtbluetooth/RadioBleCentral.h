#pragma once

#include <QObject>

#include <map>
#include <memory>

#include "platform/ble/BleCentral.h"
#include "platform/ble/KavrelGatt.h"
#include "platform/ble/qtbluetooth/AgentScanner.h"
#include "platform/ble/qtbluetooth/QtRadio.h"
#include "platform/events/Lifetime.h"
#include "platform/time/Deadline.h"

namespace platform {

class RadioLink;

// The BLE central service where bluetoothd is not (64-bit Windows), with Qt
// Bluetooth: one low-energy controller per device. "connected" is reported
// only once the device has confirmed that its indications are on, so that
// indications and writes work at once; every attempt that fails ends in
// "disconnected" with its reason printed.
class RadioBleCentral final : public QObject, public BleCentralBase {
 public:
  // Qt Bluetooth itself, unless a test passes a model of it.
  explicit RadioBleCentral(std::shared_ptr<QtRadio> radio = makeQtRadio());
  ~RadioBleCentral() override;

  void startScan() override;
  void stopScan() override;
  void connect(const QString& deviceId) override;
  void disconnect(const QString& deviceId) override;
  void enableIndications(const QString& deviceId, const QString& serviceUuid,
                         const QString& characteristicUuid) override;
  void writeWithResponse(const QString& deviceId, const QString& serviceUuid, const QString& characteristicUuid,
                         const QByteArray& value) override;

  std::size_t linkCount() const { return links_.size(); }

 private:
  friend class RadioLink;
  void linkClosed(const QString& deviceId);
  void linkConnected(const QString& deviceId) { deliverConnection(deviceId, ConnectionState::Connected); }
  void linkValue(const QString& deviceId, const QString& characteristicId, const QByteArray& value) {
    deliverValue(deviceId, characteristicId, value);
  }
  RadioLink* find(const QString& deviceId) const;
  // The device's open link to `service`; null, with the failure reported, if there is none.
  RadioLink* readyLink(const QString& deviceId, const QString& service, const QString& request) const;

  Timers timers_{clock()};
  std::shared_ptr<QtRadio> radio_;
  std::unique_ptr<AgentScanner> scanner_;
  Signal<QString, QString, int>::Subscription hearing_;
  std::map<QString, RadioLink*> links_;
  // Last, so that it ends first: a wait that ends later does nothing.
  Lifetime lifetime_;
};

}  // namespace platform
