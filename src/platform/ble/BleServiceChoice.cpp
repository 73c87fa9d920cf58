#include "platform/ble/BleServiceChoice.h"

#include <QtGlobal>

#include <optional>

#ifdef Q_OS_LINUX
#include "platform/ble/bluez/BluezBleCentral.h"
#else
#include "platform/ble/qtbluetooth/RadioBleCentral.h"
#endif
#include "platform/ble/simulated/SimulatedFleet.h"
#include "platform/console/Console.h"

namespace platform {
namespace {

// A whole number above 0 from the environment; a value that is none is
// said, and the default kept.
std::optional<int> countSetting(const char* name, const char* otherwise) {
  const QString text = qEnvironmentVariable(name);
  if (text.isEmpty()) return std::nullopt;
  bool ok = false;
  if (const int value = text.toInt(&ok); ok && value > 0) return value;
  logLine(QStringLiteral("BLE service: %1=%2 is not a whole number above 0; %3")
              .arg(QLatin1String(name), text, QLatin1String(otherwise)));
  return std::nullopt;
}

std::shared_ptr<BleCentral> openFleet() {
  SimulatedFleet::Options options;
  if (const auto count = countSetting("KAVREL_FLEET_DEVICES", "using the default fleet")) {
    options.devices = SimulatedFleet::generatedFleet(*count);
  }
  if (const QString kind = qEnvironmentVariable("KAVREL_FLEET"); kind == QLatin1String("hostile")) {
    options.devices = SimulatedFleet::hostileFleet();
  } else if (!kind.isEmpty()) {
    logLine(QStringLiteral("BLE service: KAVREL_FLEET=%1 is not \"hostile\"; using the default fleet").arg(kind));
  }
  if (const auto interval = countSetting("KAVREL_FLEET_INTERVAL_MS", "using the devices' own intervals")) {
    options.minAdvertisingInterval = options.maxAdvertisingInterval = std::chrono::milliseconds(*interval);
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
