#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "ConsoleCapture.h"
#include "FakeBleCentral.h"
#include "QtPrinters.h"
#include "VirtualClock.h"
#include "model/DeviceModel.h"

// A device model over the scripted BLE service, in virtual time, with its
// console captured and its change signals counted.
class ModelFixture : public ::testing::Test {
 protected:
  using Kind = FakeBleCentral::Kind;

  platform::VirtualClock clock;
  platform::ScopedClock installedClock{clock};
  ConsoleCapture console;
  std::shared_ptr<FakeBleCentral> ble = std::make_shared<FakeBleCentral>();
  DeviceModel model{ble};
  int changes = 0;
  DeviceModel::ListenerToken counter = model.addListener([this] { ++changes; });

  void advanceMs(long long ms) { clock.advance(std::chrono::milliseconds(ms)); }
  long long nowMs() const { return std::chrono::duration_cast<std::chrono::milliseconds>(clock.sinceStart()).count(); }
  long long msOf(const FakeBleCentral::Request& request) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(request.at - clock.start()).count();
  }

  // Lists a device through the scan intake and returns its scan record.
  ZelBleDevicePtr scanned(const QString& name, const QString& id, int rssi = -60) {
    ble->advertise(name, id, rssi);
    for (const ZelBleDevicePtr& device : model.scanDevices()) {
      if (device->deviceId == id) return device;
    }
    ADD_FAILURE() << "device " << id.toStdString() << " was not listed";
    return nullptr;
  }

  // Lists a device and adds it to the connection list.
  ZelBleDevicePtr added(const QString& name, const QString& id) {
    ZelBleDevicePtr device = scanned(name, id);
    model.addConnectDevice(device);
    return device;
  }

  // Adds a device and brings it to the connected state through its event.
  ZelBleDevicePtr connected(const QString& name, const QString& id) {
    ZelBleDevicePtr device = added(name, id);
    ble->connectionEvent(id, platform::ConnectionState::Connected);
    return device;
  }
};
