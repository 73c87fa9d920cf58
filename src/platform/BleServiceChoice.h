#pragma once

#include <memory>

#include "platform/BleCentral.h"

namespace platform {

// Opens the BLE central service for this run and says in one console line
// which one it is: the radio when the machine has a Bluetooth adapter, the
// simulated fleet otherwise. KAVREL_BLE=radio or KAVREL_BLE=simulated forces
// one; KAVREL_FLEET_DEVICES and KAVREL_FLEET_INTERVAL_MS size the fleet, and
// KAVREL_FLEET=hostile gives it devices with names that try to break things.
std::shared_ptr<BleCentral> openBleCentral();

}  // namespace platform
