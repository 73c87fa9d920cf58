#include "platform/ble/qtbluetooth/AgentScanner.h"

#include <QBluetoothLocalDevice>

#include "platform/console/Console.h"
#include "platform/errors/ErrorHandler.h"

namespace platform {

AgentScanner::AgentScanner() {
  agent_.setLowEnergyDiscoveryTimeout(0);  // scan until stopped
  QObject::connect(&agent_, &QBluetoothDeviceDiscoveryAgent::deviceDiscovered, this,
                   [this](const QBluetoothDeviceInfo& info) { guarded([&] { report(info); }); });
  QObject::connect(
      &agent_, &QBluetoothDeviceDiscoveryAgent::deviceUpdated, this,
      [this](const QBluetoothDeviceInfo& info, QBluetoothDeviceInfo::Fields) { guarded([&] { report(info); }); });
  QObject::connect(&agent_, &QBluetoothDeviceDiscoveryAgent::errorOccurred, this,
                   // It may come inside start(): said after the request returns.
                   [this] { reportLater(QStringLiteral("Bluetooth: scanning failed: %1").arg(agent_.errorString())); });
}

void AgentScanner::start() {
  agent_.start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod);
  if (agent_.isActive()) logLine(QStringLiteral("Bluetooth: scanning started"));
}

void AgentScanner::stop() {
  agent_.stop();
  logLine(QStringLiteral("Bluetooth: scanning stopped"));
}

void AgentScanner::checkAvailability() {
  // Only used where listing adapters asks the operating system, not a daemon
  // that may hang; still after start, so the window comes first.
  timers_.soon([] {
    if (QBluetoothLocalDevice::allDevices().isEmpty()) {
      logLine(QStringLiteral("Bluetooth: no Bluetooth adapter found; requests fail until one is switched on"));
    }
  });
}

void AgentScanner::report(const QBluetoothDeviceInfo& info) {
  // Cached devices come with RSSI 0: not an advertisement heard now.
  if (info.rssi() == 0) return;
  const QString id =
      info.address().isNull() ? info.deviceUuid().toString(QUuid::WithoutBraces) : info.address().toString();
  heard(info.name(), id, info.rssi());
}

}  // namespace platform
