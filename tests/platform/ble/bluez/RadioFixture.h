#pragma once

// The radio on Linux against the simulated bluetoothd: what its tests share.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "BluezHarness.h"
#include "ConsoleCapture.h"
#include "FastClock.h"
#include "RadioRecorder.h"
#include "VirtualClock.h"
#include "framework/sdk/KavrelProtocol.h"
#include "model/DeviceModel.h"
#include "platform/ble/KavrelGatt.h"
#include "platform/ble/bluez/BluezBleCentral.h"
#include "platform/ble/bluez/BluezReplies.h"
#include "platform/time/QtClock.h"

using platform::ConnectionState;

inline const QString a1 = QStringLiteral("C4:7F:51:0A:12:01");
inline const QString a2 = QStringLiteral("C4:7F:51:0A:12:02");
inline const QString a3 = QStringLiteral("C4:7F:51:0A:12:03");
inline const QString& characteristic = platform::kavrelCharacteristicUuid;
inline const QString& service = platform::kavrelServiceUuid;

class RadioTest : public ::testing::Test, protected RadioRecorder {
 protected:
  BluezHarness harness;  // first: it points the system bus at itself
  ConsoleCapture console;
  platform::QtClock clock;
  platform::ScopedClock installed{clock};
  // Short deadlines, so that a device out of range costs seconds, not twenty.
  std::shared_ptr<platform::BluezBleCentral> radio =
      std::make_shared<platform::BluezBleCentral>(platform::BluezBleCentral::Options{
          .connectTimeout = std::chrono::seconds(3), .writeTimeout = std::chrono::seconds(1)});

  // Devices added before this are news the radio takes in first: known to
  // bluetoothd before any scan, remembered, not heard.
  void listen() {
    ASSERT_TRUE(waitUntil([&] { return radio->knowsObjects(); }));
    RadioRecorder::listen(*radio);
  }

  bool connectNow(const QString& id) {
    radio->connect(id);
    return waitUntil([&] { return eventFor(id, ConnectionState::Connected); });
  }

  // Two Kavrel devices, both connected, with every event recorded.
  void connectTwo() {
    harness.command("device " + a1 + " Kavrel-A1");
    harness.command("device " + a2 + " Kavrel-A2");
    listen();
    ASSERT_TRUE(connectNow(a1));
    ASSERT_TRUE(connectNow(a2));
  }

  // Two Kavrel devices heard while scanning under a 30 s scan cycle, then
  // both connected with the scan running (the fixture's connect deadline of
  // 3 s is a tenth of the cycle).
  void connectTwoWhileScanning() {
    harness.command("scan-cycle hci0 30");
    harness.command("device " + a1 + " Kavrel-A1");
    harness.command("device " + a2 + " Kavrel-A2");
    listen();
    radio->startScan();
    ASSERT_TRUE(waitUntil([&] { return results.size() >= 2; }));
    ASSERT_TRUE(connectNow(a1)) << console.lines().join('|').toStdString();
    ASSERT_TRUE(connectNow(a2)) << console.lines().join('|').toStdString();
  }

  int errorLines() const {
    return static_cast<int>(std::count_if(console.lines().begin(), console.lines().end(), [](const QString& l) {
      return l.contains("failed") || l.contains("cannot");
    }));
  }
};

// The longest silence between scan results for the device while the loop
// runs for `ms`.
inline long longestGap(platform::BleCentral& radio, const QString& id, int ms) {
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0;
  long longest = 0;
  const auto watching = radio.scanResults().listen([&](const QVariant& r) {
    if (r.toMap().value("deviceId").toString() != id) return;
    longest = std::max<long>(longest, static_cast<long>(clock.elapsed() - last));
    last = clock.elapsed();
  });
  runFor(ms);
  return std::max<long>(longest, static_cast<long>(clock.elapsed() - last));
}

// Lists the devices through a scan and adds them to the connection list.
inline void listAndAdd(DeviceModel& model, BluezHarness& harness, ConsoleCapture& console, const QStringList& ids) {
  model.checkDeviceState(true);
  ASSERT_TRUE(waitUntil([&] { return console.lines().contains("Bluetooth: scanning started on hci0"); }));
  for (const QString& id : ids) harness.command("rssi " + id + " -55");
  ASSERT_TRUE(waitUntil([&] { return model.scanDevices().size() == static_cast<std::size_t>(ids.size()); }));
  for (const auto& device : model.scanDevices()) model.addConnectDevice(device);
}
