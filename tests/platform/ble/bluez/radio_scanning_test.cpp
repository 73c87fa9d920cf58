// Scanning and presence: the filter, the duplicate filter and its restarts,
// storms of reports, and another program scanning beside the radio.
#include "RadioFixture.h"

namespace {

TEST_F(RadioTest, ScanSetsTheFilterAndDeliversEveryAdvertisementOfAKavrelHeard) {
  harness.command("device " + a1 + " Kavrel-A1");  // known before the scan: only remembered
  harness.command("advertise " + a1 + " off");     // heard below only when the test says
  listen();
  radio->startScan();
  ASSERT_TRUE(waitUntil([&] { return console.lines().contains("Bluetooth: scanning started on hci0"); }))
      << console.lines().join('|').toStdString();
  const QJsonObject filter = harness.json("filter").object();
  EXPECT_EQ(filter.value("Transport").toString(), "le");
  EXPECT_EQ(filter.value("RSSI").toInt(), -127);
  EXPECT_EQ(filter.value("DuplicateData").toBool(), true);
  EXPECT_TRUE(results.empty()) << "a remembered device is not an advertisement";

  harness.command("rssi " + a1 + " -60");
  harness.command("rssi " + a1 + " -62");          // a change under 8 dB still arrives
  harness.command("device " + a2 + " - plain");    // nameless and never a Kavrel: nothing above can list it
  harness.command("device " + a3 + " Kavrel-A3");  // a new one, heard at once
  ASSERT_TRUE(waitUntil([&] { return results.size() >= 3; }));
  runFor(200);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].value("name").toString(), "Kavrel-A1");
  EXPECT_EQ(results[0].value("deviceId").toString(), a1);
  EXPECT_EQ(results[0].value("rssi").toInt(), -60);
  EXPECT_EQ(results[1].value("rssi").toInt(), -62);
  EXPECT_EQ(results[2].value("deviceId").toString(), a3);
  EXPECT_EQ(results[2].value("name").toString(), "Kavrel-A3");

  radio->stopScan();
  ASSERT_TRUE(waitUntil([&] { return console.lines().contains("Bluetooth: scanning stopped"); }));
  const std::size_t heard = results.size();
  harness.command("rssi " + a1 + " -70");
  runFor(300);
  EXPECT_EQ(results.size(), heard) << "nothing after the scan stopped";
}

// A steady device is reported once per scan enable, and the kernel enables
// the scan anew only every scan cycle (made 30 s here, 10.24 s in the
// kernel): the service restarts it when a Kavrel device goes quiet, so the
// state check's 5 s are never reached.
TEST_F(RadioTest, SteadyDeviceStaysHeardUnderTheDuplicateFilterAndOnlyAKavrelOneCostsRestarts) {
  // A device quiet for 4 s is taken for gone here (10 s in the service).
  radio = std::make_shared<platform::BluezBleCentral>(platform::BluezBleCentral::Options{
      .connectTimeout = std::chrono::seconds(3), .scanGone = std::chrono::seconds(4)});
  harness.command("scan-cycle hci0 30");
  harness.command("device " + a1 + " Kavrel-A1");
  harness.command("device " + a2 + " Printer plain");
  listen();
  radio->startScan();
  ASSERT_TRUE(waitUntil([&] { return !results.empty(); }));
  EXPECT_LT(longestGap(*radio, a1, 9000), 4500) << "the state check would take it for switched off";

  harness.command("advertise " + a1 + " off");  // switched off
  runFor(4000 + 1000);
  const int restarts = harness.command("calls hci0 SetDiscoveryFilter").toInt();
  runFor(3000);
  EXPECT_EQ(harness.command("calls hci0 SetDiscoveryFilter").toInt(), restarts)
      << "gone, and only a non-Kavrel device left heard: no more restarts";
}

// Under a storm the bus is read a frame's worth at a time: every report
// still arrives, each device's in the order sent, and the first report after
// the storm is not held back.
TEST_F(RadioTest, StormOfReportsArrivesWholeInOrderAndNothingIsHeldBackAfterIt) {
  harness.command("filter-duplicates hci0 off");
  QStringList addresses;
  for (int i = 0; i < 40; ++i) {
    addresses << QStringLiteral("C4:7F:51:0B:00:%1").arg(i, 2, 16, QLatin1Char('0')).toUpper();
    harness.command("device " + addresses.back() + " Kavrel-S" + QString::number(i));
    harness.command("advertise " + addresses.back() + " off");
  }
  listen();
  radio->startScan();
  ASSERT_TRUE(waitUntil([&] { return console.lines().contains("Bluetooth: scanning started on hci0"); }));
  harness.command("storm 2 4000");  // 200 ticks of 40 reports
  const std::size_t sent = 8000;
  ASSERT_TRUE(
      waitUntil([&] { return harness.command("storm-sent").toUInt() == sent && results.size() >= sent; }, 30000))
      << harness.command("storm-sent").toStdString() << " sent, " << results.size() << " arrived";
  runFor(200);
  EXPECT_EQ(results.size(), sent);
  // Each device's reports alternate between two strengths.
  std::map<QString, int> last;
  int outOfOrder = 0;
  for (const QVariantMap& result : results) {
    const QString id = result.value("deviceId").toString();
    const int rssi = result.value("rssi").toInt();
    if (const auto it = last.find(id); it != last.end() && it->second == rssi) ++outOfOrder;
    last[id] = rssi;
  }
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_EQ(last.size(), static_cast<std::size_t>(addresses.size()));

  const std::size_t before = results.size();
  harness.command("rssi " + addresses.front() + " -70");
  ASSERT_TRUE(waitUntil([&] { return results.size() > before; }));
  EXPECT_EQ(results.back().value("rssi").toInt(), -70);
}

TEST_F(RadioTest, ControllerThatReportsEveryAdvertisementIsNeverRestarted) {
  harness.command("filter-duplicates hci0 off");
  harness.command("scan-cycle hci0 30");
  harness.command("device " + a1 + " Kavrel-A1");
  listen();
  radio->startScan();
  ASSERT_TRUE(waitUntil([&] { return !results.empty(); }));
  EXPECT_LT(longestGap(*radio, a1, 6000), 1500);
  EXPECT_EQ(harness.command("calls hci0 SetDiscoveryFilter"), "1") << "the start's filter only";
}

// With discovery running, the kernel connects at the device's next report,
// which the duplicate filter holds back until the scan is enabled anew.
TEST_F(RadioTest, ConnectWhileScanningDoesNotWaitForTheNextScanCycle) {
  ASSERT_NO_FATAL_FAILURE(connectTwoWhileScanning());
  EXPECT_EQ(harness.command("discovering"), "true") << "the scan goes on";
  EXPECT_EQ(errorLines(), 0) << console.lines().join('|').toStdString();
}

// A display stops advertising while it is linked: that silence is no
// reason to restart the scan, and a restart that then brings nothing tells
// nothing of another program scanning. While every display is linked the
// adapter's scan runs on untouched: no leave-and-rejoin (whose StopDiscovery
// would end bluetoothd's discovery and clear every device's strength there)
// and no line that restarts bring no reports.
TEST_F(RadioTest, DisplaysSilentOnceLinkedCostNoRestarts) {
  ASSERT_NO_FATAL_FAILURE(connectTwoWhileScanning());
  runFor(1000);  // the restart that came with the last connect is done
  const auto calls = [&](const char* method) {
    return harness.command(QStringLiteral("calls hci0 ") + method).toInt();
  };
  const int stops = calls("StopDiscovery"), starts = calls("StartDiscovery"), filters = calls("SetDiscoveryFilter");
  runFor(12000);
  EXPECT_EQ(calls("StopDiscovery"), stops) << "no leave-and-rejoin while alone";
  EXPECT_EQ(calls("StartDiscovery"), starts);
  EXPECT_EQ(calls("SetDiscoveryFilter"), filters) << "nothing to restart for";
  EXPECT_EQ(harness.command("discovering"), "true");
  EXPECT_TRUE(console.lines().filter("bring no reports").isEmpty()) << console.lines().join('|').toStdString();

  // Linked no more, a display is heard again, and kept heard as before.
  harness.command("drop " + a1);
  ASSERT_TRUE(waitUntil([&] { return eventFor(a1, ConnectionState::Disconnected); }));
  results.clear();
  EXPECT_LT(longestGap(*radio, a1, 8000), 4500) << "the state check would take it for switched off";
}

// bluetoothd keeps discovery running across the kernel's scan cycles; it ends
// every session when the adapter is switched off (rfkill blocked and
// unblocked, for one).
TEST_F(RadioTest, DiscoveryEndsInTheStateLastAskedForAndRestartsAfterAPowerCycle) {
  listen();
  radio->startScan();
  ASSERT_TRUE(waitUntil([&] { return harness.command("discovering") == "true"; }));
  harness.command("power hci0 off");
  harness.command("power hci0 on");
  EXPECT_TRUE(waitUntil([&] { return harness.command("discovering") == "true"; }, 1500)) << "again within a second";
  EXPECT_EQ(console.lines().filter("Bluetooth: adapter hci0 is switched o").size(), 2)
      << console.lines().join('|').toStdString();

  // Ticked off and on quickly, in every order.
  for (const bool last : {false, true, false}) {
    for (int i = 0; i < 3; ++i) {
      radio->stopScan();
      radio->startScan();
    }
    if (!last) radio->stopScan();
    const QString wanted = last ? "true" : "false";
    runFor(500);
    EXPECT_EQ(harness.command("discovering"), wanted);
  }
  EXPECT_EQ(errorLines(), 0) << console.lines().join('|').toStdString();
}

// "In progress" from StartDiscovery may mean that the kernel refused it and
// bluetoothd dropped the session: only `Discovering` tells.
TEST_F(RadioTest, DiscoveryAnsweredInProgressIsConfirmedOrStartedAgain) {
  listen();
  harness.command("refuse-discovery hci0");
  radio->startScan();
  ASSERT_TRUE(waitUntil([&] { return harness.command("discovering") == "true"; }, 6000))
      << console.lines().join('|').toStdString();
  EXPECT_EQ(console.lines().filter("Bluetooth: discovery on hci0 did not start; starting it again").size(), 1)
      << console.lines().join('|').toStdString();
}

// Beside another client that discovers without a filter, a change of this
// service's filter restarts nothing: presence and a connect hold all the
// same, whether that client was there first or came later, and with the
// kernel's own scan cycle far off (30 s here).
struct BesideCase {
  const char* what;
  bool otherFirst;
};

void PrintTo(const BesideCase& c, std::ostream* out) { *out << c.what; }

class RadioBesideAnotherScan : public RadioTest, public ::testing::WithParamInterface<BesideCase> {};

TEST_P(RadioBesideAnotherScan, SteadyDevicesStayHeardAndAConnectDoesNotWaitForTheScanCycle) {
  harness.command("scan-cycle hci0 30");
  harness.command("device " + a1 + " Kavrel-A1");
  harness.command("device " + a2 + " Kavrel-A2");
  if (GetParam().otherFirst) harness.command("other-discovers hci0 on");
  listen();
  radio->startScan();
  ASSERT_TRUE(waitUntil([&] { return results.size() >= 2; })) << console.lines().join('|').toStdString();
  if (!GetParam().otherFirst) harness.command("other-discovers hci0 on");
  EXPECT_LT(longestGap(*radio, a1, 12000), 5000) << "the state check would take it for switched off";

  QElapsedTimer took;
  took.start();
  radio->connect(a2);
  ASSERT_TRUE(waitUntil([&] { return eventFor(a2, ConnectionState::Connected); }, 10000))
      << console.lines().join('|').toStdString();
  EXPECT_LT(took.elapsed(), 10000) << "waited for the kernel's scan cycle";
  EXPECT_EQ(harness.command("discovering"), "true");
  EXPECT_EQ(errorLines(), 0) << console.lines().join('|').toStdString();

  // Once the other client has gone, restarts are filter changes again.
  harness.command("other-discovers hci0 off");
  runFor(4000);
  const int stops = harness.command("calls hci0 StopDiscovery").toInt();
  EXPECT_LT(longestGap(*radio, a1, 6000), 5000);
  EXPECT_EQ(harness.command("calls hci0 StopDiscovery").toInt(), stops) << "alone, the service keeps its session";
}

INSTANTIATE_TEST_SUITE_P(Cases, RadioBesideAnotherScan,
                         ::testing::Values(BesideCase{"other_client_first", true},
                                           BesideCase{"other_client_later", false}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
