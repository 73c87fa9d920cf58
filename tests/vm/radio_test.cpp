// The radio against the real bluetoothd (suite.sh's part "tests"): links,
// connect-all, prints, link limits, failed and dropped links, adapters
// switched off, bluetoothd killed.
#include "RealBluezFixture.h"

namespace {

TEST_F(RealBluetoothd, ConnectsWritesAndHearsIndicationsThoughConnectedIsNeverSignalled) {
  open();
  const QString device = peripheral("Kavrel T1");
  ASSERT_NO_FATAL_FAILURE(hear(device));
  const auto result =
      *std::find_if(results.begin(), results.end(), [&](const QVariantMap& r) { return r["deviceId"] == device; });
  EXPECT_EQ(result.value("name").toString(), "Kavrel T1");
  EXPECT_EQ(result.value("rssi").toInt(), -55);

  ASSERT_TRUE(connectNow(device)) << log();
  EXPECT_EQ(connectedOn(device), centrals());
  radio->enableIndications(device, kavrelServiceUuid, kavrelCharacteristicUuid);
  ASSERT_TRUE(waitUntil([&] { return harness.command("notifying " + device) == "true"; }, 15000)) << log();

  const QByteArray up = KavrelProtocol::getLeftUpDown("up");
  radio->writeWithResponse(device, kavrelServiceUuid, kavrelCharacteristicUuid, up);
  QJsonArray writes;
  ASSERT_TRUE(waitUntil(
      [&] {
        writes = harness.json("writes " + device).array();
        return !writes.isEmpty();
      },
      15000))
      << log();
  EXPECT_EQ(writes[0].toObject().value("bytes").toString(), "aa5500080102000000ffffa6");
  ASSERT_TRUE(waitUntil([&] { return !values.empty(); }, 15000)) << "the device's answer: " << log();
  EXPECT_EQ(std::get<0>(values[0]), device);
  EXPECT_EQ(std::get<1>(values[0]).toLower(), kavrelCharacteristicUuid);
  EXPECT_EQ(KavrelProtocol::getNofifyType(std::get<2>(values[0])), KavrelProtocol::rspDispLine);

  radio->disconnect(device);
  ASSERT_TRUE(waitUntil([&] { return eventFor(device, ConnectionState::Disconnected); }, 15000)) << log();
  EXPECT_TRUE(connectedOn(device).isEmpty());
  EXPECT_EQ(eventsFor(device, ConnectionState::Connected), 1);
  EXPECT_TRUE(console.lines().filter("failed").isEmpty()) << log();
}

TEST_F(TwoCentrals, LinksSpreadOverBothCentralControllers) {
  open();
  const QString first = peripheral("Kavrel P1");
  const QString second = peripheral("Kavrel P2");
  // The first central hears both better: only room sends the second elsewhere.
  const QStringList adapters = centrals();
  ASSERT_EQ(adapters.size(), 2);
  for (const QString& device : {first, second}) {
    harness.command("rssi-on " + adapters[0] + " " + device + " -40");
    harness.command("rssi-on " + adapters[1] + " " + device + " -70");
  }
  // Until both centrals have heard both: a controller's first report can
  // come before the kernel counts its discovery as started and be dropped
  // (seen with Linux 6.12), and the next comes at the next scan enable.
  radio->startScan();
  const auto onBoth = [&](const QString& device) {
    const QStringList known = knownOn(device);
    return known.contains(adapters[0]) && known.contains(adapters[1]);
  };
  ASSERT_TRUE(waitUntil([&] { return onBoth(first) && onBoth(second); }, 30000)) << log();
  radio->stopScan();
  ASSERT_TRUE(connectNow(first)) << log();
  ASSERT_TRUE(connectNow(second)) << log();
  EXPECT_EQ(connectedOn(first), QStringList{adapters[0]});
  EXPECT_EQ(connectedOn(second), QStringList{adapters[1]});
}

// Another program (bluetoothd's own reconnect does the same) links the
// display through the second central, which hears it worse and comes after
// the first in every other way: the connect takes that link over there
// rather than ask the first for a display that is silent while linked.
TEST_F(TwoCentrals, ADisplayLinkedByAnotherProgramIsTakenOverThroughItsAdapter) {
  open();
  const QString device = peripheral("Kavrel O1");
  const QStringList adapters = centrals();
  ASSERT_EQ(adapters.size(), 2);
  harness.command("rssi-on " + adapters[0] + " " + device + " -40");
  harness.command("rssi-on " + adapters[1] + " " + device + " -80");
  radio->startScan();
  ASSERT_TRUE(waitUntil(
      [&] {
        const QStringList known = knownOn(device);
        return known.contains(adapters[0]) && known.contains(adapters[1]);
      },
      30000))
      << log();
  radio->stopScan();
  harness.command("other-connects " + device + " " + adapters[1]);
  ASSERT_TRUE(waitUntil([&] { return connectedOn(device) == QStringList{adapters[1]}; }, connectWait)) << log();
  ASSERT_TRUE(connectNow(device)) << log();
  EXPECT_EQ(connectedOn(device), QStringList{adapters[1]});
  radio->writeWithResponse(device, kavrelServiceUuid, kavrelCharacteristicUuid, KavrelProtocol::getLeftUpDown("up"));
  EXPECT_TRUE(waitUntil([&] { return harness.json("writes " + device).array().size() == 1; }, 15000)) << log();
  EXPECT_TRUE(console.lines().filter("failed").isEmpty()) << log();
}

// A controller refuses a link past its limit (the air's, as real ones do,
// with Command Status 0x09): the displays within it link, and the one past
// it is said once, naming the limit as a possible cause. bluetoothd forgets
// that display as each attempt fails, before it answers the Connect.
// The controller refuses the command ("refuse"), or takes it and fails to
// make the link ("fail"), as controllers differ.
class ThreeDisplays : public RealBluetoothd, public ::testing::WithParamInterface<const char*> {
 protected:
  ThreeDisplays() : RealBluetoothd(1, 3) {}
};

TEST_P(ThreeDisplays, AtTheControllersLinkLimitTheNextDisplayIsSaidOnceAndLinksOnceThereIsRoom) {
  open({.connectTimeout = 10s});
  const QStringList displays{peripheral("Kavrel L1"), peripheral("Kavrel L2"), peripheral("Kavrel L3")};
  for (const QString& display : displays) ASSERT_NO_FATAL_FAILURE(hear(display));
  ASSERT_EQ(harness.command("link-limit " + centrals().value(0) + " 2 " + GetParam()), "ok");
  ASSERT_TRUE(connectNow(displays[0])) << log();
  ASSERT_TRUE(connectNow(displays[1])) << log();
  QElapsedTimer took;
  took.start();
  radio->connect(displays[2]);
  ASSERT_TRUE(waitUntil([&] { return eventFor(displays[2], ConnectionState::Disconnected); }, 30000)) << log();
  std::cout << "the display past the limit ended " << took.elapsed() / 1000.0 << " s after its request\n";
  const QStringList lines = console.lines().filter("Bluetooth: connection to " + displays[2] + " failed: ");
  ASSERT_EQ(lines.size(), 1) << log();
  std::cout << "said: " << lines[0].toStdString() << "\n";
  // Refused, the service knows the adapter's count and says so. An attempt
  // that fails to be established goes unanswered until its deadline (the
  // kernel waits for the link, as for any failed establishment here), and a
  // kernel before 6.12 keeps it: the line then says what to do.
  const QString kernel = platform::bluez::kernelRelease();
  const bool refused = std::string(GetParam()) == "refuse";
  const bool keeps = !refused && platform::bluez::keepsFailedAttempts(kernel);
  EXPECT_TRUE(
      lines[0].contains(refused ? "or the adapter can take no more links: it holds 2" : "no answer within 10 s"))
      << kernel.toStdString() << ": " << lines[0].toStdString();
  EXPECT_EQ(lines[0].contains("switch Bluetooth off and on"), keeps) << kernel.toStdString() << ": " << log();
  EXPECT_EQ(connectedOn(displays[0]), centrals());
  EXPECT_EQ(connectedOn(displays[1]), centrals());

  // Once a link has ended there is room, and the display links, but
  // through an adapter whose kernel keeps the failed attempt. (On 6.12 one
  // run once saw the adapter answer neither the next discovery nor that
  // connect after refusals; seven runs since, on 6.1 and 6.12, never did.)
  radio->disconnect(displays[0]);
  ASSERT_TRUE(waitUntil([&] { return eventFor(displays[0], ConnectionState::Disconnected); }, 15000)) << log();
  events.clear();
  results.clear();
  radio->startScan();
  const bool heardAgain = waitUntil([&] { return heard(displays[2]); }, 30000);
  radio->stopScan();
  const bool linked = heardAgain && connectNow(displays[2]);
  std::cout << "kernel " << kernel.toStdString()
            << ": the display past the limit, once there is room: " << (linked ? "linked" : "not linked") << "\n";
  if (!keeps) {
    EXPECT_TRUE(linked) << (heardAgain ? "heard again, not linked: " : "not heard again: ") << log();
  }
}

INSTANTIATE_TEST_SUITE_P(Controllers, ThreeDisplays, ::testing::Values("refuse", "fail"),
                         [](const auto& info) { return std::string(info.param); });

// Past one adapter's limit a display that another adapter hears links
// through that one, with no line.
TEST_F(TwoCentrals, PastOneControllersLinkLimitADisplayLinksThroughTheOther) {
  open();
  const QStringList adapters = centrals();
  ASSERT_EQ(adapters.size(), 2);
  const QStringList displays{peripheral("Kavrel M1"), peripheral("Kavrel M2")};
  for (const QString& display : displays) {
    harness.command("rssi-on " + adapters[0] + " " + display + " -40");
    harness.command("rssi-on " + adapters[1] + " " + display + " -70");
  }
  radio->startScan();
  ASSERT_TRUE(waitUntil(
      [&] {
        return std::all_of(displays.begin(), displays.end(), [&](const QString& display) {
          const QStringList known = knownOn(display);
          return known.contains(adapters[0]) && known.contains(adapters[1]);
        });
      },
      30000))
      << log();
  radio->stopScan();
  ASSERT_EQ(harness.command("link-limit " + adapters[0] + " 1"), "ok");
  ASSERT_TRUE(connectNow(displays[0])) << log();
  EXPECT_EQ(connectedOn(displays[0]), QStringList{adapters[0]});
  ASSERT_TRUE(connectNow(displays[1])) << log();
  EXPECT_EQ(connectedOn(displays[1]), QStringList{adapters[1]});
  EXPECT_TRUE(console.lines().filter("failed").isEmpty()) << log();
}

// A display linked after the connect that tried it had ended (another
// program's Connect; the kernel's late attempt or bluetoothd's reconnect
// look the same) is taken down: its row had its outcome.
TEST_F(RealBluetoothd, ADisplayLinkedAfterItsConnectEndedIsTakenDown) {
  open({.connectTimeout = 5s});
  const QString device = peripheral("Kavrel D1");
  ASSERT_NO_FATAL_FAILURE(hear(device));
  harness.command("absent " + device);
  radio->connect(device);
  ASSERT_TRUE(waitUntil([&] { return eventFor(device, ConnectionState::Disconnected); }, connectWait)) << log();
  harness.command("present " + device);
  // bluetoothd 5.82 removes a device it does not keep once its connect is
  // cancelled: heard again first.
  radio->startScan();
  ASSERT_TRUE(waitUntil([&] { return !knownOn(device).isEmpty(); }, 30000)) << log();
  radio->stopScan();
  harness.command("other-connects " + device);
  ASSERT_TRUE(waitUntil([&] { return !connectedOn(device).isEmpty(); }, connectWait)) << log();
  QElapsedTimer took;
  took.start();
  EXPECT_TRUE(waitUntil([&] { return connectedOn(device).isEmpty(); }, 30000)) << "taken down: " << log();
  std::cout << "linked unasked, taken down after " << took.elapsed() / 1000.0 << " s\n";
  EXPECT_EQ(events.size(), 1u) << "nothing more said to the model";
  EXPECT_EQ(console.lines().filter("failed").size(), 1) << log();
}

// Links spread over adapters: one device on each of four central controllers.
class FourCentrals : public RealBluetoothd {
 protected:
  FourCentrals() : RealBluetoothd(4, 4) {}
};

// The state check keeps discovery on throughout: each connect goes out while
// the controllers filter duplicates, and must not wait for the next scan cycle.
TEST_F(FourCentrals, ConnectAllOfFourWhileTheStateCheckScans) {
  radio = std::make_shared<platform::BluezBleCentral>();
  QStringList devices;
  for (int i = 1; i <= 4; ++i) devices << peripheral(QStringLiteral("Kavrel C%1").arg(i));
  DeviceModel model(radio);
  model.checkDeviceState(true);
  ASSERT_TRUE(waitUntil([&] { return model.scanDevices().size() == 4; }, 30000)) << log();
  for (const auto& device : model.scanDevices()) model.addConnectDevice(device);
  QElapsedTimer took;
  took.start();
  model.connectAll();
  ASSERT_TRUE(waitUntil([&] { return console.lines().contains("##### connect all end #####"); }, 4 * connectWait))
      << log();
  std::cout << "connect-all of four devices: " << took.elapsed() / 1000.0 << " s (four 3 s waits included)\n";
  std::map<QString, int> perCentral;
  for (const auto& device : model.connectDevices()) {
    EXPECT_TRUE(device->isConnected) << device->name.toStdString() << " " << log();
    for (const QString& adapter : connectedOn(device->deviceId)) ++perCentral[adapter];
  }
  for (const QString& central : centrals()) EXPECT_EQ(perCentral[central], 1) << central.toStdString();
  EXPECT_TRUE(console.lines().filter("failed").isEmpty()) << log();
  model.checkDeviceState(false);
}

// Four links on one central controller, the state check scanning throughout.
TEST_F(OneCentral, ConnectAllPrintSwitchOffAndDisconnectAllThroughOneAdapter) {
  ASSERT_NO_FATAL_FAILURE(openDesk());
  ASSERT_NO_FATAL_FAILURE(connectAll());
  std::vector<ZelBleDevicePtr> all = model->connectDevices();
  ASSERT_NO_FATAL_FAILURE(printTo(all, "up"));
  ASSERT_NO_FATAL_FAILURE(printTo(all, "down"));

  // One display switched off abruptly: the other three stay linked and
  // printable, and it reads switched off once unheard for five seconds.
  const ZelBleDevicePtr gone = all.back();
  all.pop_back();
  // It loses power: its radio says nothing more, and the central ends the
  // link by its supervision timeout.
  QElapsedTimer sinceLoss;
  sinceLoss.start();
  ASSERT_EQ(harness.command("switch-off " + gone->deviceId), "ok");
  ASSERT_TRUE(waitUntil([&] { return !gone->isConnected; }, 15000)) << log();
  std::cout << "the row left green " << sinceLoss.elapsed() / 1000.0 << " s after the display lost power\n";
  QElapsedTimer sinceGreen;
  sinceGreen.start();
  ASSERT_TRUE(waitUntil([&] { return DeviceModel::getState(*gone).stateText == "종료됨"; }, 15000)) << log();
  EXPECT_GE(sinceGreen.elapsed(), 4500) << "read switched off before five seconds unheard";
  std::cout << "switched off " << sinceGreen.elapsed() / 1000.0 << " s after its link ended, "
            << sinceLoss.elapsed() / 1000.0 << " s after it lost power\n";
  for (const auto& device : all) {
    EXPECT_EQ(DeviceModel::getState(*device).stateText, "연결됨") << device->name.toStdString();
    EXPECT_EQ(connectedOn(device->deviceId), centrals()) << device->name.toStdString();
  }
  const qsizetype goneWrites = harness.json("writes " + gone->deviceId).array().size();
  ASSERT_NO_FATAL_FAILURE(printTo(all, "up"));
  EXPECT_EQ(harness.json("writes " + gone->deviceId).array().size(), goneWrites);

  // Disconnect-all: in list order, a second apart.
  std::vector<QString> order;
  std::vector<qint64> at;
  QElapsedTimer clock;
  clock.start();
  model->disconnectAll();
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const auto& device : all) {
          if (!device->isConnected && std::find(order.begin(), order.end(), device->deviceId) == order.end()) {
            order.push_back(device->deviceId);
            at.push_back(clock.elapsed());
          }
        }
        return order.size() == all.size();
      },
      30000))
      << log();
  // bluetoothd answers Disconnect, which ends the link here, a moment
  // before the kernel's link is down.
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(order[i], all[i]->deviceId);
    EXPECT_TRUE(waitUntil([&] { return connectedOn(all[i]->deviceId).isEmpty(); }, 10000))
        << all[i]->name.toStdString();
  }
  std::cout << "disconnect-all, links down at";
  for (const qint64 ms : at) std::cout << " " << ms / 1000.0;
  std::cout << " s\n";
  EXPECT_TRUE(console.lines().filter("failed").isEmpty()) << log();
  model->checkDeviceState(false);
}

// bluetoothd killed with four links up on one adapter, and started again.
TEST_F(OneCentral, BluetoothdKilledWithFourLinksUpEndsThemAndConnectAllServesAgain) {
  // On btdev's instant links: on a radio's timing, beside a loaded machine,
  // enabling indications after the restart once failed with ATT error 0x0e
  // from the displays' side (not understood yet; see docs/vm.md).
  ASSERT_EQ(harness.command("timing instant"), "ok");
  ASSERT_NO_FATAL_FAILURE(openDesk());
  ASSERT_NO_FATAL_FAILURE(connectAll());
  harness.command("kill");
  ASSERT_TRUE(waitUntil(
      [&] {
        return std::none_of(model->connectDevices().begin(), model->connectDevices().end(),
                            [](const auto& device) { return device->isConnected; });
      },
      15000))
      << log();
  EXPECT_EQ(console.lines().filter("Bluetooth: the Bluetooth service (bluetoothd) has gone").size(), 1) << log();
  ASSERT_EQ(harness.command("restart"), "ok");
  ASSERT_TRUE(waitUntil(
      [&] { return console.lines().contains("Bluetooth: the Bluetooth service (bluetoothd) is running"); }, 15000))
      << log();
  ASSERT_NO_FATAL_FAILURE(connectAll());
  ASSERT_NO_FATAL_FAILURE(printTo(model->connectDevices(), "up"));
  model->checkDeviceState(false);
}

// A display holds one link and stops advertising while linked, as the
// VM's air makes it: with every display linked the state check's scan runs
// on without restarts, and nothing says that restarts bring no reports.
TEST_F(OneCentral, DisplaysFallSilentOnceLinkedAndTheScanRunsOnUntouched) {
  ASSERT_NO_FATAL_FAILURE(openDesk(3));
  ASSERT_NO_FATAL_FAILURE(connectAll());
  runFor(2000);  // the last connect's own restart is done
  std::map<QString, int> heardWhileLinked;
  const auto watching = radio->scanResults().listen(
      [&](const QVariant& result) { ++heardWhileLinked[result.toMap().value("deviceId").toString()]; });
  runFor(12000);
  for (const auto& device : model->connectDevices()) {
    EXPECT_EQ(heardWhileLinked[device->deviceId], 0) << device->name.toStdString() << " advertised while linked";
    EXPECT_EQ(DeviceModel::getState(*device).stateText, "연결됨") << device->name.toStdString();
  }
  EXPECT_TRUE(console.lines().filter("bring no reports").isEmpty()) << log();
  EXPECT_EQ(harness.command("discovering " + centrals().value(0)), "true");
  // Disconnected, each is heard again and read as present, not switched off.
  model->disconnectAll();
  ASSERT_TRUE(waitUntil([&] { return allRead("미연결됨"); }, 30000)) << log();
  runFor(8000);
  EXPECT_TRUE(allRead("미연결됨")) << "steady displays read as switched off after their links: " << log();
  model->checkDeviceState(false);
}

// Real radios fail a share of connects to be established: LE Connection
// Complete 0x3E, as the air gives it. Linux (6.1 and 6.12 alike) takes
// that for the attempt's success and leaves it pending: bluetoothd never
// answers the Connect. The service ends the request at its deadline with
// one line and one outcome, and calls the attempt off: 6.12 then frees it,
// 6.1 asks the controller to cancel it, which it refuses (Command
// Disallowed), and goes on holding it, so that later connects to that
// display through that adapter wait on it (and, in some runs, those to
// other displays too); there the line says what the operator can do.
TEST_F(RealBluetoothd, AConnectTheControllerFailsToEstablishEndsAtItsDeadlineWithOneLine) {
  open({.connectTimeout = 10s});
  const QString failing = peripheral("Kavrel T1");
  const QString other = peripheral("Kavrel T2");
  ASSERT_NO_FATAL_FAILURE(hear(failing));
  ASSERT_NO_FATAL_FAILURE(hear(other));
  ASSERT_EQ(harness.command("fail-connects 1"), "ok");
  const QString kernel = platform::bluez::kernelRelease();
  const bool keeps = platform::bluez::keepsFailedAttempts(kernel);
  QElapsedTimer took;
  took.start();
  radio->connect(failing);
  ASSERT_TRUE(waitUntil([&] { return eventFor(failing, ConnectionState::Disconnected); }, 30000)) << log();
  std::cout << "the failed attempt ended " << took.elapsed() / 1000.0 << " s after the request\n";
  EXPECT_EQ(harness.command("failed-connects"), "1");
  EXPECT_EQ(events.size(), 1u) << "one outcome: " << log();
  const QStringList lines = console.lines().filter("Bluetooth: connection to " + failing + " failed: ");
  ASSERT_EQ(lines.size(), 1) << log();
  // Where the kernel keeps the failed attempt, the line says what to do.
  EXPECT_EQ(lines[0].contains("switch Bluetooth off and on"), keeps) << kernel.toStdString() << ": " << log();

  // The same display again, the air letting it through now: a kernel that
  // frees the attempt as the service calls it off leaves the adapter free.
  events.clear();
  radio->connect(failing);
  ASSERT_TRUE(waitUntil([&] { return !events.empty(); }, 30000)) << log();
  const bool again = eventFor(failing, ConnectionState::Connected);
  std::cout << "kernel " << kernel.toStdString()
            << ": the same display again through that adapter: " << (again ? "connected" : "not connected") << "\n";
  if (!keeps) {
    EXPECT_TRUE(again) << kernel.toStdString() << " frees a failed attempt: " << log();
  }
  if (again) {
    radio->disconnect(failing);
    ASSERT_TRUE(waitUntil([&] { return eventFor(failing, ConnectionState::Disconnected); }, 15000)) << log();
  }

  // Another display through the same adapter: printed, as a finding about
  // the kernel (on one that keeps the attempt it varies from run to run).
  events.clear();
  radio->connect(other);
  ASSERT_TRUE(waitUntil([&] { return !events.empty(); }, 30000)) << log();
  std::cout << "another display through the same adapter afterwards: "
            << (eventFor(other, ConnectionState::Connected) ? "connected" : "not connected either") << "\n";
  EXPECT_EQ(events.size(), 1u) << "one outcome: " << log();
  EXPECT_LE(console.lines().filter("failed").size(), 3) << "one line per request: " << log();
}

// A link that comes up and drops at once (none of the display's first
// packets came through): the kernel ends it cleanly, bluetoothd fails the
// Connect, and the service tries again once bluetoothd has the display
// disconnected. The operator sees one connect that took a little longer.
TEST_F(RealBluetoothd, ALinkThatDropsAtOnceIsTriedAgainAndTheDisplayConnects) {
  open();
  const QString display = peripheral("Kavrel T1");
  ASSERT_NO_FATAL_FAILURE(hear(display));
  ASSERT_EQ(harness.command("drop-connects 1"), "ok");
  QElapsedTimer took;
  took.start();
  ASSERT_TRUE(connectNow(display)) << log();
  std::cout << "connected " << took.elapsed() / 1000.0 << " s after the request, its first link dropped\n";
  EXPECT_EQ(harness.command("failed-connects"), "1");
  EXPECT_EQ(events.size(), 1u) << "one outcome: " << log();
  EXPECT_TRUE(console.lines().filter("failed").isEmpty()) << "no line for an attempt that came good: " << log();
  EXPECT_EQ(connectedOn(display), centrals());
  // The second link is whole: a frame written crosses it.
  const QByteArray frame = KavrelProtocol::getLeftUpDown("up");
  radio->writeWithResponse(display, kavrelServiceUuid, kavrelCharacteristicUuid, frame);
  ASSERT_TRUE(waitUntil([&] { return harness.json("writes " + display).array().size() == 1; }, 15000)) << log();
  EXPECT_EQ(harness.json("writes " + display).array()[0].toObject().value("bytes").toString(),
            QString::fromLatin1(frame.toHex()));
}

// Connect-all of four through one adapter, one link in three dropping at
// once, seeded so that the run replays (of the air's attempts, the first
// and the fourth drop). Without the service's retries (as before them)
// each display whose link dropped stays unlinked; with them all four link.
// Either way a display that finally failed has one line. Printed: the
// displays linked and the time, side by side.
struct Retrying {
  const char* name;
  int retries;
};

void PrintTo(const Retrying& r, std::ostream* os) { *os << r.name; }

class OneCentralDroppingLinks : public OneCentral, public ::testing::WithParamInterface<Retrying> {};

TEST_P(OneCentralDroppingLinks, ConnectAllOfFourWithOneLinkInThreeDropping) {
  platform::BluezBleCentral::Options options;
  options.connectRetries = GetParam().retries;
  ASSERT_NO_FATAL_FAILURE(openDesk(4, options));
  ASSERT_EQ(harness.command("connect-drops 3 8"), "ok");
  QElapsedTimer took;
  took.start();
  model->connectAll();
  ASSERT_TRUE(waitUntil([&] { return console.lines().contains("##### connect all end #####"); }, 4 * connectWait))
      << log();
  const auto& devices = model->connectDevices();
  const auto linked = std::count_if(devices.begin(), devices.end(), [](const auto& d) { return d->isConnected; });
  const int dropped = harness.command("failed-connects").toInt();
  std::cout << "connect-all of four through one adapter, one link in three dropping, " << GetParam().name << ": "
            << linked << " of 4 linked in " << took.elapsed() / 1000.0 << " s (" << dropped << " links dropped)\n";
  for (const QString& line : console.lines().filter(" failed: ")) std::cout << "  " << line.toStdString() << "\n";
  ASSERT_GE(dropped, 1) << "the air dropped no link: " << log();
  for (const auto& device : devices) {
    const QString failed = "Bluetooth: connection to " + device->deviceId + " failed: ";
    EXPECT_EQ(console.lines().filter(failed).size(), device->isConnected ? 0 : 1)
        << device->name.toStdString() << " " << log();
    EXPECT_EQ(connectedOn(device->deviceId), device->isConnected ? centrals() : QStringList())
        << device->name.toStdString();
  }
  if (GetParam().retries == 0) {
    EXPECT_EQ(linked, 4 - dropped) << "each dropped link leaves its display unlinked: " << log();
    return;
  }
  // bluetoothd itself connects again at once when the ATT channel of a link
  // that dropped fails, before the display advertises again; btdev fails
  // that at once with 0x3E (a real controller would wait for the display),
  // and the kernel then keeps the attempt pending: the request ends at its
  // deadline, "no answer". Seen in two runs of seven. Any other display links.
  const qsizetype stale = console.lines().filter(" failed: ").filter("no answer within").size();
  if (stale > 0) std::cout << "  (" << stale << " attempt left pending by the kernel, as after a 0x3E)\n";
  EXPECT_EQ(linked + stale, 4) << log();
}

// On the desk VM, which has the time to spare.
INSTANTIATE_TEST_SUITE_P(DeskDroppingLinks, OneCentralDroppingLinks,
                         ::testing::Values(Retrying{"without retries", 0}, Retrying{"with the service's retries", 3}),
                         [](const auto& info) { return info.param.retries == 0 ? "WithoutRetries" : "WithRetries"; });

// As many displays as the emulated controllers allow: btvirt makes at most
// 16 controllers (MAX_BTDEV_ENTRIES), and btdev refuses no link of its own,
// so one central controller carries fifteen. A real adapter refuses sooner;
// what the application says then is shown against the simulated bluetoothd
// (AdaptersTest).
class OneCentralFull : public OneCentral {
 protected:
  OneCentralFull() : OneCentral(15) {}
};

TEST_F(OneCentralFull, FifteenDisplaysThroughOneAdapterConnectAndArePrinted) {
  ASSERT_NO_FATAL_FAILURE(openDesk(15));
  ASSERT_NO_FATAL_FAILURE(connectAll());
  ASSERT_NO_FATAL_FAILURE(printTo(model->connectDevices(), "up"));
  EXPECT_TRUE(console.lines().filter("failed").isEmpty()) << log();
  model->checkDeviceState(false);
}

// Another program scanning on the only adapter (a desktop's Bluetooth
// settings, `bluetoothctl scan on`): bluetoothd then restarts nothing on a
// filter change. Steady devices never read switched off, and a connect
// meanwhile does not wait for the kernel's scan cycle.
class OneCentralBesideAnotherScan : public OneCentral {};

TEST_F(OneCentralBesideAnotherScan, SteadyDevicesNeverReadSwitchedOffAndAConnectIsQuick) {
  ASSERT_NO_FATAL_FAILURE(openDesk(3));
  const QString adapter = centrals().value(0);
  ASSERT_EQ(harness.command("other-discovers " + adapter + " on"), "ok");
  int samples = 0;
  std::map<QString, int> red;
  QElapsedTimer watched;
  watched.start();
  while (watched.elapsed() < 40000) {
    runFor(250);
    ++samples;
    for (const auto& device : model->connectDevices()) {
      if (DeviceModel::getState(*device).stateText == "종료됨") ++red[device->name];
    }
  }
  for (const auto& [name, count] : red)
    ADD_FAILURE() << name.toStdString() << " read switched off " << count << " times";
  std::cout << samples << " samples over 40 s beside another program's scan\n";

  const ZelBleDevicePtr device = model->connectDevices().front();
  const qsizetype asked = console.lines().count();
  QElapsedTimer took;
  took.start();
  model->connect(device);
  ASSERT_TRUE(waitUntil([&] { return device->isConnected; }, connectWait)) << log();
  std::cout << "connect beside another program's scan: " << took.elapsed() / 1000.0 << " s (the 3 s wait included)\n";
  EXPECT_TRUE(console.lines().mid(asked).filter("failed").isEmpty()) << log();
  ASSERT_EQ(harness.command("other-discovers " + adapter + " off"), "ok");
  model->checkDeviceState(false);
}

TEST_F(RealBluetoothd, AdapterSwitchedOffWhileScanningAndConnectedIsSaidOnceAndServesAgain) {
  open();
  const QString device = peripheral("Kavrel T1");
  ASSERT_NO_FATAL_FAILURE(hear(device));
  ASSERT_TRUE(connectNow(device)) << log();
  const QString adapter = centrals().value(0);
  radio->startScan();
  ASSERT_TRUE(waitUntil([&] { return harness.command("discovering " + adapter) == "true"; }, 15000));

  harness.command("power " + adapter + " off");
  ASSERT_TRUE(waitUntil([&] { return eventFor(device, ConnectionState::Disconnected); }, 15000)) << log();
  runFor(5000);  // scanning still wanted all this while
  EXPECT_EQ(console.lines().filter("Bluetooth: adapter " + adapter + " is switched off").size(), 1) << log();
  EXPECT_LE(console.lines().size(), 4) << "no storm of lines: " << log();

  harness.command("power " + adapter + " on");
  ASSERT_TRUE(waitUntil([&] { return harness.command("discovering " + adapter) == "true"; }, 15000)) << log();
  EXPECT_EQ(console.lines().filter("Bluetooth: adapter " + adapter + " is switched on").size(), 1) << log();
  radio->stopScan();
  events.clear();
  ASSERT_TRUE(connectNow(device)) << log();
}

TEST_F(RealBluetoothd, PeripheralThatStoppedAdvertisingEndsItsConnectOnceAndIsNotConnectedLater) {
  open({.connectTimeout = 15s});
  const QString device = peripheral("Kavrel T1");
  ASSERT_NO_FATAL_FAILURE(hear(device));
  ASSERT_EQ(harness.command("advertise " + device + " off"), "ok");
  radio->connect(device);
  ASSERT_TRUE(waitUntil([&] { return eventFor(device, ConnectionState::Disconnected); }, 30000)) << log();
  const QStringList failures = console.lines().filter("Bluetooth: connection to " + device + " failed: ");
  EXPECT_EQ(failures.size(), 1) << log();
  // bluetoothd would have gone on trying for 40 s: the attempt was cancelled.
  ASSERT_EQ(harness.command("advertise " + device + " on"), "ok");
  runFor(5000);
  EXPECT_TRUE(connectedOn(device).isEmpty());
  EXPECT_EQ(events.size(), 1u) << log();
}

TEST_F(RealBluetoothd, BluetoothdKilledEndsTheLinkAndServesAgainOnceRestarted) {
  open();
  const QString device = peripheral("Kavrel T1");
  ASSERT_NO_FATAL_FAILURE(hear(device));
  ASSERT_TRUE(connectNow(device)) << log();
  harness.command("kill");
  ASSERT_TRUE(waitUntil([&] { return eventFor(device, ConnectionState::Disconnected); }, 15000)) << log();
  EXPECT_EQ(console.lines().filter("Bluetooth: the Bluetooth service (bluetoothd) has gone").size(), 1) << log();
  ASSERT_EQ(harness.command("restart"), "ok");
  ASSERT_TRUE(waitUntil(
      [&] { return console.lines().contains("Bluetooth: the Bluetooth service (bluetoothd) is running"); }, 15000))
      << log();
  events.clear();
  radio->startScan();
  ASSERT_TRUE(connectNow(device)) << log();
}

TEST_F(RealBluetoothd, PeripheralWhoseGattServiceWentAwayFailsWritesWithOneLineEach) {
  open();
  const QString device = peripheral("Kavrel T1");
  ASSERT_NO_FATAL_FAILURE(hear(device));
  ASSERT_TRUE(connectNow(device)) << log();
  // bluetoothd's own GATT client registers for Service Changed after it has
  // said the services are resolved; on timed links 5.82 did so only after a
  // service that went at once was gone, and never learned of it.
  runFor(2000);
  ASSERT_EQ(harness.command("gatt-gone " + device), "ok");
  runFor(5000);
  for (int i = 0; i < 2; ++i) {
    radio->writeWithResponse(device, kavrelServiceUuid, kavrelCharacteristicUuid, "x");
  }
  runFor(10000);
  // bluetoothd learns it from the device and removes the service's objects.
  EXPECT_EQ(console.lines()
                .filter("Bluetooth: write to " + device + " failed: the device has no characteristic " +
                        kavrelCharacteristicUuid)
                .size(),
            2)
      << log();
  EXPECT_FALSE(eventFor(device, ConnectionState::Disconnected)) << "the link itself stays";
}

}  // namespace
