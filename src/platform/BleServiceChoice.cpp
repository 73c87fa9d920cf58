#include "platform/BleServiceChoice.h"

#include <QtGlobal>

#include "platform/Console.h"
#include "platform/SimulatedFleet.h"

namespace platform {
namespace {

std::shared_ptr<BleCentral> openFleet() {
  SimulatedFleet::Options options;
  bool ok = false;
  if (const int count = qEnvironmentVariableIntValue("KAVREL_FLEET_DEVICES", &ok); ok && count > 0) {
    options.devices = SimulatedFleet::generatedFleet(count);
  }
  if (const int interval = qEnvironmentVariableIntValue("KAVREL_FLEET_INTERVAL_MS", &ok); ok && interval > 0) {
    options.minAdvertisingInterval = options.maxAdvertisingInterval = std::chrono::milliseconds(interval);
  }
  logLine(QStringLiteral("BLE service: simulated Kavrel fleet of %1 devices").arg(options.devices.size()));
  return std::make_shared<SimulatedFleet>(std::move(options));
}

}  // namespace

std::shared_ptr<BleCentral> openBleCentral() {
  const QString choice = qEnvironmentVariable("KAVREL_BLE");
  if (!choice.isEmpty() && choice != QLatin1String("simulated")) {
    logLine(QStringLiteral("BLE service: \"%1\" is not available in this build").arg(choice));
  }
  return openFleet();
}

}  // namespace platform
