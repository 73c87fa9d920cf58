// The fixtures of the radio's tests against Debian's real bluetoothd, on
// Linux's own Bluetooth stack with controllers emulated by btvirt. They run
// only inside the test VM (vm.sh), where tests/support/bluez/real_bluez.py
// owns the controllers and bluetoothd; tests/vm/suite.sh runs each part's
// executable. Under emulation a connect takes seconds, so the waits are
// long; each ends as soon as its event has come.
#pragma once

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <memory>
#include <vector>

#include "BluezHarness.h"
#include "ConsoleCapture.h"
#include "RadioRecorder.h"
#include "RadioTap.h"
#include "VirtualClock.h"
#include "framework/sdk/KavrelProtocol.h"
#include "model/DeviceModel.h"
#include "model/DeviceModelUtil.h"
#include "platform/ble/KavrelGatt.h"
#include "platform/ble/bluez/BluezBleCentral.h"
#include "platform/ble/bluez/LinuxKernel.h"
#include "platform/time/QtClock.h"

namespace {

using namespace std::chrono_literals;
using platform::ConnectionState;
using platform::kavrelCharacteristicUuid;
using platform::kavrelServiceUuid;

constexpr int connectWait = 60000;

class RealBluetoothd : public ::testing::Test, protected RadioRecorder {
 protected:
  // Central controllers for the application, and two with a peripheral
  // each; `late` more centrals are held back, as dongles not plugged in yet.
  explicit RealBluetoothd(int centrals = 1, int peripherals = 2, int late = 0)
      : harness(QStringLiteral(KAVREL_REAL_BLUEZ),
                {QString::number(centrals), QString::number(peripherals), QString::number(late)}) {}

  BluezHarness harness;
  ConsoleCapture console;
  platform::QtClock clock;
  platform::ScopedClock installed{clock};
  std::shared_ptr<platform::BluezBleCentral> radio;

  // The kernel numbers controllers from any free index: the harness says which.
  QStringList centrals() {
    QStringList names;
    for (const QJsonValue& name : harness.json("centrals").array()) names << name.toString();
    return names;
  }

  void open(platform::BluezBleCentral::Options options = {}) {
    radio = std::make_shared<platform::BluezBleCentral>(options);
    listen(*radio);
  }

  QString peripheral(const QString& name) {
    const QString address = harness.command("peripheral " + name);
    EXPECT_EQ(address.size(), 17) << address.toStdString();
    return address;
  }

  bool heard(const QString& address) const {
    return std::any_of(results.begin(), results.end(),
                       [&](const QVariantMap& r) { return r.value("deviceId").toString() == address; });
  }

  // Scans until the device is heard, then stops scanning.
  void hear(const QString& address) {
    radio->startScan();
    ASSERT_TRUE(waitUntil([&] { return heard(address); }, 30000)) << log();
    radio->stopScan();
  }

  bool connectNow(const QString& address) {
    radio->connect(address);
    return waitUntil([&] { return eventFor(address, ConnectionState::Connected); }, connectWait);
  }

  QStringList connectedOn(const QString& address) { return adapters("connected " + address); }
  QStringList knownOn(const QString& address) { return adapters("known " + address); }
  QStringList adapters(const QString& command) {
    QStringList names;
    for (const QJsonValue& adapter : harness.json(command).array()) names << adapter.toString();
    return names;
  }

  std::string log() const { return console.lines().join('|').toStdString(); }
};

class TwoCentrals : public RealBluetoothd {
 protected:
  TwoCentrals() : RealBluetoothd(2) {}
};

// One adapter and several displays: the operator's usual desk.
class OneCentral : public RealBluetoothd {
 protected:
  explicit OneCentral(int displays = 4, int centrals = 1, int late = 0) : RealBluetoothd(centrals, displays, late) {}

  // The model over the radio with the state check on, and the displays
  // listed and added.
  void openDesk(int displays = 4, platform::BluezBleCentral::Options options = {}) {
    radio = std::make_shared<platform::BluezBleCentral>(options);
    tap = std::make_shared<RadioTap>(radio);
    for (int i = 1; i <= displays; ++i) peripheral(QStringLiteral("Kavrel D%1").arg(i));
    model = std::make_unique<DeviceModel>(tap);
    model->checkDeviceState(true);
    ASSERT_TRUE(waitUntil([&] { return model->scanDevices().size() == static_cast<std::size_t>(displays); }, 30000))
        << log();
    for (const auto& device : model->scanDevices()) model->addConnectDevice(device);
  }

  // Every display linked, through `through` (the central adapters by default).
  void connectAll(QStringList through = {}) {
    if (through.isEmpty()) through = centrals();
    const qsizetype ends = console.lines().count("##### connect all end #####");
    QElapsedTimer took;
    took.start();
    model->connectAll();
    ASSERT_TRUE(waitUntil([&] { return console.lines().count("##### connect all end #####") > ends; }, 4 * connectWait))
        << log();
    std::cout << "connect-all of " << model->connectDevices().size()
              << " through one adapter: " << took.elapsed() / 1000.0 << " s (a 3 s wait each included)\n";
    for (const auto& device : model->connectDevices()) {
      EXPECT_TRUE(device->isConnected) << device->name.toStdString() << " " << log();
      EXPECT_EQ(connectedOn(device->deviceId), through) << device->name.toStdString();
    }
  }

  bool allRead(const QString& state) const {
    return std::all_of(model->connectDevices().begin(), model->connectDevices().end(),
                       [&](const auto& device) { return DeviceModel::getState(*device).stateText == state; });
  }

  // The lines since `from` that are not the model's own for links that
  // ended and devices that went silent.
  QStringList radioLinesSince(qsizetype from) const {
    QStringList lines;
    for (const QString& line : console.lines().mid(from)) {
      if (!line.startsWith("##### disconnected event : ") && !line.startsWith("* startPowerOffTimer : ")) lines << line;
    }
    return lines;
  }

  // One press of "Kavrel 출력": the frame reaches every connected display
  // and each answers it with an indication that reaches the radio.
  void printTo(const std::vector<ZelBleDevicePtr>& devices, const QString& pattern) {
    const QString expected = QString::fromLatin1(KavrelProtocol::getLeftUpDown(pattern).toHex());
    std::map<QString, qsizetype> writesBefore;
    for (const auto& device : devices)
      writesBefore[device->deviceId] = harness.json("writes " + device->deviceId).array().size();
    const size_t valuesBefore = tap->seen->values.size();
    const qint64 pressedMs = tap->seen->clock.elapsed();
    model->printKavrel();
    for (const auto& device : devices) {
      QJsonArray writes;
      ASSERT_TRUE(waitUntil(
          [&] {
            writes = harness.json("writes " + device->deviceId).array();
            return writes.size() > writesBefore[device->deviceId];
          },
          15000))
          << device->name.toStdString() << " " << log();
      EXPECT_EQ(writes.size(), writesBefore[device->deviceId] + 1) << device->name.toStdString();
      EXPECT_EQ(writes.last().toObject().value("bytes").toString(), expected) << device->name.toStdString();
      const auto answered = [&] {
        return std::any_of(tap->seen->values.begin() + static_cast<std::ptrdiff_t>(valuesBefore),
                           tap->seen->values.end(), [&](const auto& v) {
                             return std::get<0>(v) == device->deviceId &&
                                    KavrelProtocol::getNofifyType(std::get<2>(v)) == KavrelProtocol::rspDispLine;
                           });
      };
      ASSERT_TRUE(waitUntil(answered, 15000)) << "the answer of " << device->name.toStdString() << " " << log();
    }
    // Each display answers its frame with one indication: the last of them.
    const qint64 lastMs = tap->seen->valueMs.back();
    std::cout << "\"Kavrel 출력\" to " << devices.size() << " linked displays: the last indication "
              << (lastMs - pressedMs) << " ms after the press\n";
  }

  std::shared_ptr<RadioTap> tap;
  std::unique_ptr<DeviceModel> model;
};

}  // namespace
