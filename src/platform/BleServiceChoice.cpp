/*
 * Opens the BLE service for this run, either the radio or a simulated fleet. KAVREL_BLE decides
 * when it holds a known value; otherwise the presence of an adapter does. The fleet's size,
 * content and advertising interval come from further environment variables, read once at opening.
 */
#include "platform/BleServiceChoice.h"

#include <QtGlobal>

#include "platform/Console.h"
#include "platform/RadioBleCentral.h"
#include "platform/SimulatedFleet.h"

namespace platform {
namespace {

std::shared_ptr<BleCentral> openFleet() {
  SimulatedFleet::Options options;
  bool ok = false;
  // A count of 50 generates 50 devices; zero, a negative number or text that is no integer leaves
  // the default list.
  if (const int count = qEnvironmentVariableIntValue("KAVREL_FLEET_DEVICES", &ok); ok && count > 0) {
    options.devices = SimulatedFleet::generatedFleet(count);
  }
  // Comes after the count, so the hostile fleet replaces a generated one.
  if (qEnvironmentVariable("KAVREL_FLEET") == QLatin1String("hostile")) options.devices = SimulatedFleet::hostileFleet();
  if (const int interval = qEnvironmentVariableIntValue("KAVREL_FLEET_INTERVAL_MS", &ok); ok && interval > 0) {
    // Equal bounds give a fixed interval instead of a range.
    options.minAdvertisingInterval = options.maxAdvertisingInterval = std::chrono::milliseconds(interval);
  }
  logLine(QStringLiteral("BLE service: simulated Kavrel fleet of %1 devices").arg(options.devices.size()));
  return std::make_shared<SimulatedFleet>(std::move(options));
}

std::shared_ptr<BleCentral> openRadio() {
  logLine(QStringLiteral("BLE service: Bluetooth radio"));
  return std::make_shared<RadioBleCentral>();
}

}  // namespace

std::shared_ptr<BleCentral> openBleCentral() {
  const QString choice = qEnvironmentVariable("KAVREL_BLE");
  if (choice == QLatin1String("radio")) return openRadio();
  if (choice == QLatin1String("simulated")) return openFleet();
  // An unknown value is only logged, then treated like an unset one.
  if (!choice.isEmpty()) {
    logLine(QStringLiteral("BLE service: KAVREL_BLE=%1 is neither \"radio\" nor \"simulated\"; choosing by the machine")
                .arg(choice));
  }
  if (RadioBleCentral::adapterPresent()) return openRadio();
  logLine(QStringLiteral("BLE service: no Bluetooth adapter found"));
  return openFleet();
}

}  // namespace platform
