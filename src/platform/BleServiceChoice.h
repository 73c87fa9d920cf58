#pragma once

#include <memory>

#include "platform/BleCentral.h"

namespace platform {

// Opens the BLE central service for this run and says in one console line
// which one it is. KAVREL_BLE=simulated forces the simulated fleet;
// KAVREL_FLEET_DEVICES and KAVREL_FLEET_INTERVAL_MS size it.
std::shared_ptr<BleCentral> openBleCentral();

}  // namespace platform
