#pragma once

#include <QString>

#include <functional>
#include <memory>

#include "platform/ble/BleCentral.h"

namespace platform {

// The BLE central service of this run. The radio, always, unless the
// simulated fleet is asked for with KAVREL_BLE=simulated: the product never
// pretends that invented devices are real. KAVREL_FLEET_DEVICES and
// KAVREL_FLEET_INTERVAL_MS size the fleet, and KAVREL_FLEET=hostile gives it
// devices with names that try to break things.
struct BleServiceChoice {
  // Empty for the radio; what the window title adds otherwise.
  QString titleNote;
  // Opens the service and says in one console line which one it is. Never
  // waits for the Bluetooth service.
  std::function<std::shared_ptr<BleCentral>()> open;
};

BleServiceChoice chooseBleService();

}  // namespace platform
