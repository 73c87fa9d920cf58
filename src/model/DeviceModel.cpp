/*
 * Keeps the connection list in step with its identifier index, and carries out connecting,
 * disconnecting, the automatic check and the test print through blueBLE. connect() and
 * disconnectAll() are coroutines: other operations may run during their waits, so each checks that
 * the model still exists before going on. A connect-all run starts at most one device per
 * connectAllNext() call, and isConnectAll stays set until no device is left to pick.
 */
#include "model/DeviceModel.h"

#include <algorithm>

#include "framework/core/ZelDateUtil.h"
#include "framework/sdk/KavrelProtocol.h"
#include "platform/console/Console.h"

DeviceModel::DeviceModel(std::shared_ptr<platform::BleCentral> central) : blueBLE(std::move(central)) {
  scanStreamListen();
  setConnectionHandler();
}

DeviceModel::~DeviceModel() { releasePowerOffTimer(); }

DeviceModel::ListenerToken DeviceModel::addListener(Listener listener) { return changed_.listen(std::move(listener)); }

void DeviceModel::notifyListeners() { changed_.notify(); }

void DeviceModel::addConnectDevice(const ZelBleDevicePtr& device) {
  // A known identifier keeps its existing record; the new one is dropped and the listeners are not
  // called.
  if (connectIndex_.contains(device->deviceId)) return;
  device->isPowerOn = true;
  connectDevices_.push_back(device);
  connectIndex_.insert(device->deviceId, device);
  notifyListeners();
}

void DeviceModel::deleteConnectDevice(const ZelBleDevicePtr& device) {
  const auto it = std::find(connectDevices_.begin(), connectDevices_.end(), device);
  if (it != connectDevices_.end()) {
    // Done before the erase, because `device` may refer to the very list element that goes.
    connectIndex_.remove(device->deviceId);
    connectDevices_.erase(it);
  }
  notifyListeners();
}

void DeviceModel::deleteConnectAllDevice() {
  connectDevices_.clear();
  connectIndex_.clear();
  notifyListeners();
}

platform::FireAndForget DeviceModel::connect(ZelBleDevicePtr device) {
  const platform::Lifetime::Watcher model = lifetime_.watch();
  co_await ZelDateUtil::delay(connectDelayMs);
  // The model may have been destroyed during the 3 s wait, so no member may be touched before this
  // test. The record lives on, as `device` is held by value.
  if (!model) co_return;
  device->isConnectRequest = true;
  notifyListeners();
  blueBLE.connect(*device);
  platform::logLine(QStringLiteral("* request connect : ") + device->name);
}

void DeviceModel::disconnect(const ZelBleDevicePtr& device) {
  blueBLE.disconnect(*device);
  device->isDisconnectRequest = true;
  notifyListeners();
}

void DeviceModel::connectAll() {
  isConnectAll = true;
  platform::logLine(QStringLiteral("##### connect all start #####"));
  setConnectAllRequest();
  connectAllNext();
}

void DeviceModel::connectAllNext() {
  if (ZelBleDevicePtr next = getConnectAllNext()) {
    connect(std::move(next));
    return;
  }
  isConnectAll = false;
  platform::logLine(QStringLiteral("##### connect all end #####"));
  notifyListeners();
}

platform::FireAndForget DeviceModel::disconnectAll() {
  const platform::Lifetime::Watcher model = lifetime_.watch();
  const std::size_t noted = connectDevices_.size();
  for (std::size_t position = 0;; ++position) {
    // Positions hold only while the list keeps its length: if three devices were noted and one is
    // removed during a wait, the next pass compares 2 with 3 and throws.
    if (connectDevices_.size() != noted) {
      throw std::runtime_error("Connection list changed during disconnect-all; the remaining devices stay connected");
    }
    if (position >= connectDevices_.size()) co_return;
    const ZelBleDevicePtr device = connectDevices_[position];
    // Only devices that pass this test cost a wait: three connected records with one powered off
    // take about 2 s.
    if (device->isConnected && device->isPowerOn) {
      co_await ZelDateUtil::delay(disconnectAllDelayMs);
      if (!model) co_return;
      disconnect(device);
    }
  }
}

void DeviceModel::checkDeviceState(bool value) {
  isAutoStateCheck = value;
  notifyListeners();
  if (value) {
    startDevicesState();
  } else {
    stopDevicesState();
  }
}

void DeviceModel::startDevicesState() {
  blueBLE.startScanning();
  notifyListeners();
  startPowerOffTimer();
}

void DeviceModel::stopDevicesState() {
  blueBLE.stopScanning();
  notifyListeners();
  pausePowerOffTimer();
}

void DeviceModel::printKavrel() {
  const QByteArray frame = KavrelProtocol::getLeftUpDown(upDown);
  // A copy: the service is handed each write and must not be able to pull
  // the list out from under the loop.
  const DeviceList devices = connectDevices_;
  for (const ZelBleDevicePtr& device : devices) {
    if (!device->isConnected) continue;
    device->serviceId = ZelBlueBLE::serviceUuid;
    device->characteristicId = ZelBlueBLE::characteristicUuid;
    blueBLE.displayData(*device, frame);
  }
  // Flips once per call, even when no device was connected; any value other than "up" becomes
  // "up".
  upDown = upDown == QLatin1String("up") ? QStringLiteral("down") : QStringLiteral("up");
}
