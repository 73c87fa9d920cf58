/*
 * Chooses the BLE service from KAVREL_BLE and returns a function that opens it later. Only the
 * exact value "simulated" selects the fleet; everything else leads to the radio, whose
 * implementation is fixed at compile time by platform. The fleet's own variables are read when it
 * is opened, not when it is chosen.
 */
#include "platform/ble/BleServiceChoice.h"

#include <QtGlobal>

#ifdef Q_OS_LINUX
#include "platform/ble/bluez/BluezBleCentral.h"
#else
#include "platform/ble/qtbluetooth/RadioBleCentral.h"
#endif
#include "platform/ble/simulated/SimulatedFleet.h"
#include "platform/console/Console.h"

namespace platform {
namespace {

std::shared_ptr<BleCentral> openFleet() {
  SimulatedFleet::Options options;
  bool ok = false;
  // ok rejects unset or non-integer text, and the count must be positive; otherwise the default
  // devices stay.
  if (const int count = qEnvironmentVariableIntValue("KAVREL_FLEET_DEVICES", &ok); ok && count > 0) {
    options.devices = SimulatedFleet::generatedFleet(count);
  }
  // Overrides a fleet generated from the count above.
  if (qEnvironmentVariable("KAVREL_FLEET") == QLatin1String("hostile"))
    options.devices = SimulatedFleet::hostileFleet();
  if (const int interval = qEnvironmentVariableIntValue("KAVREL_FLEET_INTERVAL_MS", &ok); ok && interval > 0) {
    // Both bounds are set alike: 200 makes every interval 200 ms.
    options.minAdvertisingInterval = options.maxAdvertisingInterval = std::chrono::milliseconds(interval);
  }
  logLine(
      QStringLiteral("BLE service: simulated Kavrel fleet of %1 devices (KAVREL_BLE=simulated); no real device is used")
          .arg(options.devices.size()));
  return std::make_shared<SimulatedFleet>(std::move(options));
}

std::shared_ptr<BleCentral> openRadio(const QString& unknownChoice) {
  logLine(QStringLiteral("BLE service: Bluetooth radio"));
  if (!unknownChoice.isEmpty()) {
    logLine(QStringLiteral("BLE service: KAVREL_BLE=%1 is neither \"radio\" nor \"simulated\"; using the radio")
                .arg(unknownChoice));
  }
#ifdef Q_OS_LINUX
  return std::make_shared<BluezBleCentral>();
#else
  return std::make_shared<RadioBleCentral>();
#endif
}

}  // namespace

BleServiceChoice chooseBleService() {
  const QString choice = qEnvironmentVariable("KAVREL_BLE");
  if (choice == QLatin1String("simulated")) return {QStringLiteral("simulated fleet"), openFleet};
  // Unset or "radio" leaves this empty; "usb" is kept, so openRadio() logs it and still opens the
  // radio.
  const QString unknown = choice == QLatin1String("radio") ? QString() : choice;
  // Captured by copy, because the function runs after this one has returned.
  return {QString(), [unknown] { return openRadio(unknown); }};
}

}  // namespace platform
