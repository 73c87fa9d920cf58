#pragma once

#include <memory>

#include "platform/ble/BleCentral.h"
#include "platform/ble/KavrelSightings.h"
#include "platform/ble/bluez/BluezBus.h"
#include "platform/ble/bluez/BluezDiscovery.h"
#include "platform/ble/bluez/BluezLinks.h"
#include "platform/ble/bluez/BluezObjects.h"
#include "platform/ble/bluez/BluezOptions.h"
#include "platform/ble/bluez/ScanRenewal.h"
#include "platform/events/Lifetime.h"
#include "platform/time/Deadline.h"

namespace platform {

// The BLE central service on Linux: bluetoothd's D-Bus API, spoken directly
// on a bus connection of its own and never waited for. It puts together the
// parts that each own one concern: the bus and bluetoothd's presence
// (`BluezBus`), the mirror of bluetoothd's objects (`BluezObjects`),
// discovery per adapter (`BluezDiscovery`) and the links (`BluezLinks`).
//
// bluetoothd is a peer that misbehaves: it answers slowly or not at all,
// forgets devices, stops discovery on its own, restarts, and loses adapters.
class BluezBleCentral final : public BleCentralBase {
 public:
  using Options = bluez::Options;

  BluezBleCentral();
  explicit BluezBleCentral(Options options);
  // Disconnects every link this service opened, waiting at most exitTimeout.
  ~BluezBleCentral() override;

  void startScan() override;
  void stopScan() override;
  void connect(const QString& deviceId) override;
  void disconnect(const QString& deviceId) override;
  void enableIndications(const QString& deviceId, const QString& serviceUuid,
                         const QString& characteristicUuid) override;
  void writeWithResponse(const QString& deviceId, const QString& serviceUuid, const QString& characteristicUuid,
                         const QByteArray& value) override;

  std::size_t linkCount() const { return links_.count(); }
  // bluetoothd has answered and its objects are taken in: what it knew
  // before is known here too.
  bool knowsObjects() const { return bus_.knowsObjects(); }

 private:
  void onPoweredChanged(const QString& adapterPath, bool on);
  void onAdvertisement(const QString& devicePath, const bluez::BluezObjects::Device& device);
  void renewScans();
  void sayVerdicts();

  const Options options_;
  Timers timers_;
  bluez::BluezObjects objects_;
  bluez::BluezBus bus_;
  bluez::BluezDiscovery discovery_;
  bluez::BluezLinks links_;
  bluez::ScanRenewal renewal_;
  KavrelSightings sightings_;
  TimerHandle renewalTimer_;
  // Last, so that it ends first: a timer that fires later does nothing.
  Lifetime lifetime_;
};

}  // namespace platform
