#include "model/DeviceModel.h"
#include "platform/console/Console.h"
#include "platform/time/Clock.h"

namespace {
// The one power-off timer of the application, and the model it checks.
platform::TimerHandle powerOffTimer;
DeviceModel* powerOffTimerModel = nullptr;
}  // namespace

void DeviceModel::startPowerOffTimer() {
  powerOffTimer.cancel();
  powerOffTimerModel = this;
  powerOffTimer = platform::clock().periodic(std::chrono::milliseconds(powerOffPeriodMs), [this] { powerOffTick(); });
}

void DeviceModel::pausePowerOffTimer() { powerOffTimer.cancel(); }

void DeviceModel::releasePowerOffTimer() {
  if (powerOffTimerModel != this) return;
  powerOffTimer.cancel();
  powerOffTimerModel = nullptr;
}

void DeviceModel::powerOffTick() {
  // No operation called here adds or removes records, so the loop may walk
  // the list itself.
  for (const ZelBleDevicePtr& device : connectDevices_) {
    if (!isPowerOffTimerDevice(*device)) continue;
    const long long elapsed = getBleReceiveTimeNowDiff(*device);
    if (elapsed <= powerOffLimitMs) continue;
    // One multi-argument arg(): a name holding "%2" must stay as it is.
    platform::logLine(QStringLiteral("* startPowerOffTimer : %1, time(%2 > %3)")
                          .arg(device->name, QString::number(elapsed), QString::number(powerOffLimitMs)));
    device->isConnected = false;
    device->isPowerOn = false;
    device->bleReceiveTime.reset();
    notifyListeners();
  }
}

bool DeviceModel::isPowerOffTimerDevice(const ZelBleDevice& device) {
  if (device.isConnectRequest) return false;
  if (device.isDisconnectRequest) return false;
  if (device.isConnected) return false;
  return device.isPowerOn;
}

long long DeviceModel::getBleReceiveTimeNowDiff(const ZelBleDevice& device) {
  const platform::TimePoint now = platform::clock().now();
  const platform::TimePoint heard = device.bleReceiveTime.value_or(platform::clock().now());
  return platform::elapsedMs(heard, now);
}
