/*
 * Routes connection events and incoming values from the radio service to the device records, and
 * keeps a connect-all run moving. Each event's id is looked up with getConnectDevice(); the
 * record's flags change first, then the listeners are told. While isConnectAll is set, either
 * outcome of a connection also calls connectAllNext().
 */
#include "framework/sdk/KavrelProtocol.h"
#include "model/DeviceModel.h"
#include "platform/console/Console.h"

ZelBleDevicePtr DeviceModel::getConnectDevice(const QString& deviceId) const { return connectIndex_.value(deviceId); }

void DeviceModel::setConnectionHandler() {
  blueBLE.setConnectionHandler([this](const QString& deviceId, platform::ConnectionState state) {
    const ZelBleDevicePtr device = getConnectDevice(deviceId);
    // An event for an id without a record ends here.
    if (!device) return;
    switch (state) {
      case platform::ConnectionState::Connected: setConnectionHandlerConnected(device); break;
      case platform::ConnectionState::Disconnected: setConnectionHandlerDisConnected(device); break;
    }
  });
}

void DeviceModel::setConnectionHandlerConnected(const ZelBleDevicePtr& device) {
  device->isConnected = true;
  device->isPowerOn = true;
  // Must be cleared before connectAllNext(): getConnectAllNext() returns the first record that
  // still has this flag, so this device would be found again.
  device->isConnectRequest = false;
  notifyListeners();
  if (isConnectAll) connectAllNext();
  setDeviceNotifyHandler(device->deviceId);
}

void DeviceModel::setConnectionHandlerDisConnected(const ZelBleDevicePtr& device) {
  platform::logLine(QStringLiteral("##### disconnected event : ") + device->name + QStringLiteral(" #####"));
  device->isConnected = false;
  device->isPowerOn = true;
  device->isConnectRequest = false;
  // Starts the power-off count: powerOffTick() measures elapsed time from here once the record is
  // neither connected nor requested.
  device->bleReceiveTime = platform::clock().now();
  notifyListeners();
  if (isConnectAll) connectAllNext();
}

void DeviceModel::setDeviceNotifyHandler(const QString& deviceId) {
  blueBLE.setNotifyHandler(deviceId, [this](const QString& fromId, const QString&, const QByteArray& value) {
    if (KavrelProtocol::getNofifyType(value) != KavrelProtocol::rspDevInfo) return;
    const ZelBleDevicePtr device = getConnectDevice(fromId);
    if (!device) return;
    device->isConnected = true;
    notifyListeners();
  });
}

void DeviceModel::setConnectAllRequest() {
  for (const ZelBleDevicePtr& device : connectDevices_) {
    // Devices that are connected, switched off or already requested keep their flags.
    if (!device->isConnected && device->isPowerOn && !device->isConnectRequest) device->isConnectRequest = true;
  }
}

ZelBleDevicePtr DeviceModel::getConnectAllNext() const {
  for (const ZelBleDevicePtr& device : connectDevices_) {
    if (device->isConnectRequest) return device;
  }
  return nullptr;
}
