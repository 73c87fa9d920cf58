#pragma once

#include <QBluetoothDeviceDiscoveryAgent>
#include <QObject>

#include "platform/ble/qtbluetooth/AdvertisementScanner.h"
#include "platform/time/Deadline.h"

namespace platform {

// Scans with Qt's discovery agent, as on Windows. The agent reports a device
// again only when its RSSI or advertised data change, so a device that
// advertises the same data at the same strength may be taken for silent.
class AgentScanner final : public QObject, public AdvertisementScanner {
 public:
  AgentScanner();
  void start() override;
  void stop() override;
  void checkAvailability() override;

 private:
  void report(const QBluetoothDeviceInfo& info);

  QBluetoothDeviceDiscoveryAgent agent_;
  Timers timers_{clock()};
};

}  // namespace platform
