/*
 * Feeds scan results into the scan list and refreshes the matching connection record. Each result
 * becomes a new device object that is either appended or put in place of the earlier one.
 * scanIndex_ stores positions in scanDevices_, so a listed device must keep its slot.
 */
#include <stdexcept>

#include "model/DeviceModel.h"

void DeviceModel::scanStreamListen() {
  scanSubscription_ = blueBLE.scanResultStream().listen([this](const QVariant& result) {
    if (result.typeId() != QMetaType::QVariantMap) {
      throw std::invalid_argument(
          QStringLiteral("Scan result is not a map but %1").arg(QString::fromLatin1(result.typeName())).toStdString());
    }
    setScanDevice(ZelBleDevice::fromScanResult(result.toMap()));
  });
}

void DeviceModel::setScanDevice(ZelBleDevicePtr device) {
  const qsizetype slot = scanIndex_.find(device->deviceId, [this](qsizetype i) -> const QString& {
    return scanDevices_[static_cast<std::size_t>(i)]->deviceId;
  });
  if (slot < 0) {
    // The filter applies only to unlisted ids; a listed device is updated whatever its name is
    // now.
    if (!device->name.contains(nameFilter, Qt::CaseSensitive)) return;
    // The size before the push is the new slot: with 3 devices listed, this one gets slot 3.
    scanIndex_.insert(device->deviceId, static_cast<qsizetype>(scanDevices_.size()));
    scanDevices_.push_back(std::move(device));
    notifyListeners();
    return;
  }
  updateScanDevice(std::move(device), slot);
  notifyListeners();
}

void DeviceModel::updateScanDevice(ZelBleDevicePtr device, qsizetype index) {
  ZelBleDevicePtr& slot = scanDevices_.at(static_cast<std::size_t>(index));
  // A result without a usable name keeps the name already listed.
  if (device->name.isEmpty() || device->name == QLatin1String("N/A")) device->name = slot->name;
  const QString deviceId = device->deviceId;
  slot = std::move(device);

  const ZelBleDevicePtr connected = getConnectDevice(deviceId);
  if (!connected) return;
  const bool wasDisconnectRequested = connected->isDisconnectRequest;
  const bool idle = !connected->isConnected && !connected->isConnectRequest;
  // A connected or connecting record is left alone unless its disconnect was requested; then this
  // advertisement marks it disconnected.
  if (!idle && !wasDisconnectRequested) return;

  connected->bleReceiveTime = platform::clock().now();
  connected->isConnected = false;
  connected->isPowerOn = true;
  notifyListeners();
  if (wasDisconnectRequested) connected->isDisconnectRequest = false;
}
