// The operator's desk against the real bluetoothd (suite.sh's part "desk"):
// airplane mode, dongles plugged in and pulled out, bluetoothd started late.
#include "RealBluezFixture.h"

namespace {

class DeskOneCentral : public OneCentral {
 protected:
  DeskOneCentral() : OneCentral(3) {}
};
class DeskBluetoothdLate : public RealBluetoothd {};

// A laptop's airplane-mode key blocks the adapter's radio (its rfkill
// switch) with three links up, and unblocks it: the rows leave green, read
// switched off once unheard for five seconds, one line says why (blocked,
// by bluetoothd's word or the kernel's), and once unblocked scanning resumes by itself and
// connect-all links them all again.
TEST_F(DeskOneCentral, AdapterBlockedByRfkillWithLinksUpReadsTrueAndServesAgainOnceUnblocked) {
  ASSERT_NO_FATAL_FAILURE(openDesk(3));
  ASSERT_NO_FATAL_FAILURE(connectAll());
  const QString adapter = centrals().value(0);
  // 5.82 says PowerState "off-blocked"; 5.66 says only Powered false, and
  // the kernel's radio switch tells the block.
  std::cout << "PowerState before the block: " << harness.command("power-state " + adapter).toStdString() << "\n";
  const qsizetype before = console.lines().size();
  ASSERT_EQ(harness.command("rfkill " + adapter + " block"), "ok");
  QElapsedTimer blocked;
  blocked.start();
  ASSERT_TRUE(waitUntil([&] { return !allRead("연결됨") && allRead("미연결됨"); }, 15000)) << log();
  std::cout << "rows left green " << blocked.elapsed() / 1000.0 << " s after the block\n";
  ASSERT_TRUE(waitUntil([&] { return allRead("종료됨"); }, 15000)) << log();
  EXPECT_GE(blocked.elapsed(), 5000) << "read switched off before five seconds unheard";
  runFor(3000);  // the state check goes on asking to scan meanwhile
  const QString line = "Bluetooth: adapter " + adapter +
                       " is blocked (airplane mode or its radio switch: rfkill); it serves again once unblocked";
  EXPECT_EQ(radioLinesSince(before), QStringList{line}) << "one line, nothing more: " << log();
  std::cout << "said: " << radioLinesSince(before).join('|').toStdString() << "\n";

  ASSERT_EQ(harness.command("rfkill " + adapter + " unblock"), "ok");
  QElapsedTimer unblocked;
  unblocked.start();
  ASSERT_TRUE(waitUntil([&] { return allRead("미연결됨"); }, 30000)) << "heard again, untouched: " << log();
  std::cout << "every display heard again " << unblocked.elapsed() / 1000.0 << " s after the unblock\n";
  ASSERT_NO_FATAL_FAILURE(connectAll());
  EXPECT_TRUE(console.lines().mid(before).filter("failed").isEmpty()) << log();
  model->checkDeviceState(false);
}

// The application started before bluetoothd (a desk whose service starts
// late): one line says it is not running, a tick of the state check fails
// with one line, and once bluetoothd runs the scan asked for starts by
// itself and a display connects, with no restart.
TEST_F(DeskBluetoothdLate, StartedBeforeBluetoothdItServesOnceBluetoothdRuns) {
  const QString device = peripheral("Kavrel T1");
  ASSERT_EQ(harness.command("kill"), "ok");
  open();
  ASSERT_TRUE(waitUntil([&] { return !console.lines().isEmpty(); }, 10000));
  EXPECT_TRUE(console.lines().front().startsWith("Bluetooth: the Bluetooth service (bluetoothd) is not running ("))
      << log();
  radio->startScan();
  ASSERT_TRUE(waitUntil([&] { return console.lines().size() == 2; }, 5000)) << log();
  EXPECT_EQ(console.lines().back(),
            "Bluetooth: scanning not started: the Bluetooth service (bluetoothd) is not running");

  ASSERT_EQ(harness.command("restart"), "ok");
  const QString adapter = centrals().value(0);
  ASSERT_TRUE(waitUntil([&] { return console.lines().contains("Bluetooth: scanning started on " + adapter); }, 30000))
      << "the scan asked for starts by itself: " << log();
  ASSERT_TRUE(waitUntil([&] { return heard(device); }, 30000)) << log();
  ASSERT_TRUE(connectNow(device)) << log();
  EXPECT_EQ(console.lines().filter("Bluetooth: the Bluetooth service (bluetoothd) is running").size(), 1) << log();
  EXPECT_TRUE(console.lines().filter("failed").isEmpty()) << log();
}

// A dongle plugged in while the application runs, the only adapter that
// hears the displays: it joins scanning by itself and connect-all links the
// displays through it.
class DeskLateAdapter : public OneCentral {
 protected:
  DeskLateAdapter() : OneCentral(2, 1, 1) {}
};

TEST_F(DeskLateAdapter, AnAdapterPluggedInWhileRunningIsScannedAndLinkedThrough) {
  const QString first = centrals().value(0);
  std::vector<QString> displays;
  for (int i = 1; i <= 2; ++i) {
    displays.push_back(peripheral(QStringLiteral("Kavrel D%1").arg(i)));
    ASSERT_EQ(harness.command("rssi-on " + first + " " + displays.back() + " silent"), "ok");  // out of its reach
  }
  radio = std::make_shared<platform::BluezBleCentral>();
  tap = std::make_shared<RadioTap>(radio);
  model = std::make_unique<DeviceModel>(tap);
  model->checkDeviceState(true);
  ASSERT_TRUE(waitUntil([&] { return console.lines().contains("Bluetooth: scanning started on " + first); }, 30000))
      << log();
  runFor(3000);
  EXPECT_TRUE(model->scanDevices().empty()) << "heard through an adapter that cannot hear them";

  const QString plugged = harness.command("plug");
  ASSERT_TRUE(plugged.startsWith("hci")) << plugged.toStdString();
  ASSERT_TRUE(waitUntil([&] { return model->scanDevices().size() == displays.size(); }, 30000))
      << "the new adapter scans by itself: " << log();
  EXPECT_EQ(console.lines().count("Bluetooth: adapter " + plugged + " added"), 1) << log();
  for (const auto& device : model->scanDevices()) model->addConnectDevice(device);
  ASSERT_NO_FATAL_FAILURE(connectAll({plugged}));
  ASSERT_NO_FATAL_FAILURE(printTo(model->connectDevices(), "up"));
  EXPECT_TRUE(console.lines().filter("failed").isEmpty()) << log();
  model->checkDeviceState(false);
}

// A dongle pulled out with links up on it while connect-all waits: its links
// end, one line each naming it, connect-all goes on to its end, and the
// displays whose links it carried link again through the adapter left.
class DeskTwoCentrals : public OneCentral {
 protected:
  DeskTwoCentrals() : OneCentral(4, 2) {}
};

TEST_F(DeskTwoCentrals, AnAdapterPulledOutWithLinksUpWhileConnectAllWaitsEndsThemAndTheRestGoOn) {
  ASSERT_NO_FATAL_FAILURE(openDesk(4));
  const QStringList adapters = centrals();
  const auto linkedOn = [&](const QString& adapter) {
    return std::count_if(model->connectDevices().begin(), model->connectDevices().end(), [&](const auto& device) {
      return device->isConnected && connectedOn(device->deviceId) == QStringList{adapter};
    });
  };
  const qsizetype ends = console.lines().count("##### connect all end #####");
  model->connectAll();
  // The adapter choice spreads links: once each adapter carries one, the
  // sequence waits its 3 s before the third display.
  ASSERT_TRUE(waitUntil([&] { return linkedOn(adapters[0]) >= 1 && linkedOn(adapters[1]) >= 1; }, 2 * connectWait))
      << log();
  const QString pulled = adapters[0];
  const qsizetype before = console.lines().size();
  ASSERT_EQ(harness.command("unplug " + pulled), "ok");
  ASSERT_TRUE(waitUntil([&] { return console.lines().count("##### connect all end #####") > ends; }, 4 * connectWait))
      << "connect-all goes on to its end: " << log();
  EXPECT_EQ(console.lines().mid(before).count("Bluetooth: adapter " + pulled + " removed"), 1) << log();
  for (const QString& line : console.lines().mid(before).filter("Bluetooth: connection to ")) {
    EXPECT_TRUE(line.contains(pulled)) << "a link that ended names the adapter pulled out: " << line.toStdString();
  }
  for (const auto& device : model->connectDevices()) {
    if (device->isConnected) {
      EXPECT_EQ(connectedOn(device->deviceId), QStringList{adapters[1]}) << device->name.toStdString();
    }
  }
  // The displays it carried heard their links time out and advertise again.
  ASSERT_NO_FATAL_FAILURE(connectAll({adapters[1]}));
  ASSERT_NO_FATAL_FAILURE(printTo(model->connectDevices(), "up"));
  model->checkDeviceState(false);
}

}  // namespace
