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

namespace {

using platform::ConnectionState;

const QString a1 = QStringLiteral("C4:7F:51:0A:12:01");
const QString a2 = QStringLiteral("C4:7F:51:0A:12:02");
const QString a3 = QStringLiteral("C4:7F:51:0A:12:03");
const QString& characteristic = platform::kavrelCharacteristicUuid;
const QString& service = platform::kavrelServiceUuid;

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

  int errorLines() const {
    return static_cast<int>(std::count_if(console.lines().begin(), console.lines().end(), [](const QString& l) {
      return l.contains("failed") || l.contains("cannot");
    }));
  }
};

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

TEST_F(RadioTest, ConnectedDeviceIndicatesAndReceivesWritesWithResponse) {
  harness.command("device " + a1 + " Kavrel-A1");
  listen();
  ASSERT_TRUE(connectNow(a1)) << console.lines().join('|').toStdString();

  radio->enableIndications(a1, service, characteristic);
  ASSERT_TRUE(waitUntil([&] { return harness.command("notifying " + a1) == "true"; }));
  harness.command("indicate " + a1 + " aa55000801010100000000a4");
  ASSERT_TRUE(waitUntil([&] { return !values.empty(); })) << console.lines().join('|').toStdString();
  EXPECT_EQ(std::get<0>(values[0]), a1);
  EXPECT_EQ(std::get<1>(values[0]), characteristic);
  EXPECT_EQ(std::get<2>(values[0]), QByteArray::fromHex("aa55000801010100000000a4"));

  const QByteArray up = KavrelProtocol::getLeftUpDown("up");
  const QByteArray down = KavrelProtocol::getLeftUpDown("down");
  radio->writeWithResponse(a1, service, characteristic, up);
  radio->writeWithResponse(a1, service, characteristic, down);
  QJsonArray writes;
  ASSERT_TRUE(waitUntil([&] {
    writes = harness.json("writes " + a1).array();
    return writes.size() == 2;
  }));
  EXPECT_EQ(writes[0].toObject().value("bytes").toString(), up.toHex());
  EXPECT_EQ(writes[1].toObject().value("bytes").toString(), down.toHex()) << "in order";
  EXPECT_EQ(writes[0].toObject().value("options").toObject().value("type").toString(), "request")
      << "a write with response";
  EXPECT_EQ(errorLines(), 0) << console.lines().join('|').toStdString();
}

TEST_F(RadioTest, FailedAttemptsEndInDisconnectedWithTheirReason) {
  harness.command("device " + a2 + " Printer plain");
  listen();
  radio->connect(a3);  // nobody of that address
  radio->connect(a2);  // present, but without the Kavrel service
  ASSERT_TRUE(waitUntil(
      [&] { return eventFor(a3, ConnectionState::Disconnected) && eventFor(a2, ConnectionState::Disconnected); },
      25000))
      << console.lines().join('|').toStdString();
  EXPECT_FALSE(eventFor(a2, ConnectionState::Connected));
  const QStringList lines = console.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& l) {
    return l.startsWith("Bluetooth: connection to C4:7F:51:0A:12:03 failed: ");
  })) << lines.join('|').toStdString();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& l) {
    return l.startsWith(
        "Bluetooth: connection to C4:7F:51:0A:12:02 failed: the device has no service "
        "49535343-fe7d-4ae5-8fa9-9fafd205e455");
  })) << lines.join('|').toStdString();
  EXPECT_TRUE(waitUntil([&] { return radio->linkCount() == 0; })) << "failed links are released";
}

TEST_F(RadioTest, RejectedWriteIsOneLineAndTheLinkStays) {
  harness.command("device " + a1 + " Kavrel-A1");
  listen();
  ASSERT_TRUE(connectNow(a1));
  harness.command("fail-writes " + a1);
  radio->writeWithResponse(a1, service, characteristic, "x");
  ASSERT_TRUE(waitUntil([&] { return errorLines() == 1; })) << console.lines().join('|').toStdString();
  EXPECT_TRUE(console.lines().contains(
      "Bluetooth: write to C4:7F:51:0A:12:01 failed: org.bluez.Error.Failed: Operation failed with ATT error: 0x80"))
      << "bluetoothd's reason, kept";
  EXPECT_FALSE(eventFor(a1, ConnectionState::Disconnected));
}

TEST_F(RadioTest, LinkDroppedByTheDeviceOrTakenDownIsReportedAndReleased) {
  ASSERT_NO_FATAL_FAILURE(connectTwo());
  harness.command("drop " + a1);
  ASSERT_TRUE(waitUntil([&] { return eventFor(a1, ConnectionState::Disconnected); }));
  radio->disconnect(a2);
  ASSERT_TRUE(waitUntil([&] { return eventFor(a2, ConnectionState::Disconnected); }));
  radio->disconnect(a3);  // never connected: still answered
  ASSERT_TRUE(waitUntil([&] { return eventFor(a3, ConnectionState::Disconnected); }));
  EXPECT_TRUE(waitUntil([&] { return radio->linkCount() == 0; }));
  ASSERT_TRUE(connectNow(a1)) << "a released device connects again";
}

TEST_F(RadioTest, ApplicationKeepsRunningWhenBluetoothdDies) {
  harness.command("device " + a1 + " Kavrel-A1");
  listen();
  ASSERT_TRUE(connectNow(a1));
  harness.command("kill");
  radio->startScan();
  radio->writeWithResponse(a1, service, characteristic, "x");
  radio->connect(a2);
  ASSERT_TRUE(waitUntil([&] { return errorLines() >= 2 && eventFor(a2, ConnectionState::Disconnected); }, 25000))
      << console.lines().join('|').toStdString();
  for (const QString& line : console.lines()) EXPECT_FALSE(line.contains('\n'));
}

// What the bus answers when bluetoothd is not there depends on how the
// machine starts it: no activation at all, a unit that is disabled or
// missing (systemd), or a start that failed.
TEST(BluezReplies, AnswersThatSayBluetoothdIsNotRunning) {
  const struct {
    const char* name;
    bool notRunning;
    bool noAnswer;
  } cases[] = {
      {"org.freedesktop.DBus.Error.ServiceUnknown", true, false},
      {"org.freedesktop.DBus.Error.NameHasNoOwner", true, false},
      {"org.freedesktop.systemd1.NoSuchUnit", true, false},
      {"org.freedesktop.systemd1.UnitMasked", true, false},
      {"org.freedesktop.DBus.Error.Spawn.ChildExited", true, false},
      {"org.freedesktop.DBus.Error.NoReply", false, true},
      {"org.freedesktop.DBus.Error.Timeout", false, true},
      {"org.bluez.Error.NotReady", false, false},
      {"org.freedesktop.DBus.Error.AccessDenied", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::bluez::meansNotRunning(QString::fromLatin1(c.name)), c.notRunning) << c.name;
    EXPECT_EQ(platform::bluez::isNoAnswer(QString::fromLatin1(c.name)), c.noAnswer) << c.name;
  }
}

// Starting never waits for bluetoothd; what is missing is said in one line,
// and the radio stays the service (requests then fail one line each). One
// process per case: the system bus address is read once per process.
struct StartCase {
  const char* what;
  const char* harnessCommand;
  const char* line;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.what; }

class RadioStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(RadioStart, SaysWhatIsMissingWithoutWaitingForTheService) {
  const StartCase& c = GetParam();
  BluezHarness harness;
  if (c.harnessCommand) harness.command(QString::fromLatin1(c.harnessCommand));
  ConsoleCapture console;
  platform::QtClock clock;
  platform::ScopedClock installed{clock};
  QElapsedTimer made;
  made.start();
  auto radio = std::make_shared<platform::BluezBleCentral>();
  EXPECT_LT(made.elapsed(), 1000) << "making the service must not wait for bluetoothd";
  if (c.line) {
    const QString expected = QString::fromLatin1(c.line);
    ASSERT_TRUE(waitUntil([&] { return !console.lines().filter(expected).isEmpty(); }, 10000))
        << console.lines().join('|').toStdString();
    runFor(200);
  } else {
    runFor(6000);  // longer than the slowest answer may take
  }
  EXPECT_EQ(console.lines().size(), c.line ? 1 : 0) << console.lines().join('|').toStdString();
  if (c.harnessCommand && QString::fromLatin1(c.harnessCommand) == QLatin1String("freeze")) harness.command("thaw");
}

INSTANTIATE_TEST_SUITE_P(Cases, RadioStart,
                         ::testing::Values(StartCase{"all_there", nullptr, nullptr},
                                           StartCase{"no_adapter", "remove-adapter",
                                                     "Bluetooth: no Bluetooth adapter found"},
                                           StartCase{"no_bluetoothd", "kill",
                                                     "Bluetooth: the Bluetooth service (bluetoothd) is not running"},
                                           StartCase{"bluetoothd_stopped", "freeze",
                                                     "Bluetooth: the Bluetooth service (bluetoothd) does not answer"}),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.what); });

// The typical run of an operator, through the device model, over the radio.
TEST_F(RadioTest, TypicalRunOverTheRadio) {
  for (const QString& id : {a1, a2, a3}) harness.command("device " + id + " Kavrel-" + id.right(2));
  DeviceModel model(radio);
  model.checkDeviceState(true);
  ASSERT_TRUE(waitUntil([&] { return console.lines().contains("Bluetooth: scanning started on hci0"); }));
  for (const QString& id : {a1, a2, a3}) harness.command("rssi " + id + " -55");
  ASSERT_TRUE(waitUntil([&] { return model.scanDevices().size() == 3; }));
  for (const auto& device : model.scanDevices()) model.addConnectDevice(device);

  model.connect(model.connectDevices()[0]);
  ASSERT_TRUE(waitUntil([&] { return model.connectDevices()[0]->isConnected; }, 10000))
      << console.lines().join('|').toStdString();
  model.connectAll();
  ASSERT_TRUE(waitUntil([&] { return console.lines().contains("##### connect all end #####"); }, 20000))
      << console.lines().join('|').toStdString();
  for (const auto& device : model.connectDevices()) EXPECT_TRUE(device->isConnected) << device->name.toStdString();

  model.printKavrel();
  model.printKavrel();
  for (const QString& id : {a1, a2, a3}) {
    QJsonArray writes;
    ASSERT_TRUE(waitUntil([&] {
      writes = harness.json("writes " + id).array();
      return writes.size() == 2;
    }));
    EXPECT_EQ(writes[0].toObject().value("bytes").toString(), "aa5500080102000000ffffa6");
    EXPECT_EQ(writes[1].toObject().value("bytes").toString(), "aa55000801020000000000a6");
  }

  model.disconnectAll();
  ASSERT_TRUE(waitUntil(
      [&] {
        return std::none_of(model.connectDevices().begin(), model.connectDevices().end(),
                            [](const auto& d) { return d->isConnected; });
      },
      10000));
  // Each link's line comes once bluetoothd says it is down.
  EXPECT_TRUE(waitUntil([&] { return console.lines().filter("##### disconnected event : Kavrel-").size() == 3; }))
      << console.lines().join('|').toStdString();
  const QStringList lines = console.lines();
  EXPECT_EQ(lines.filter("* request connect : Kavrel-").size(), 3) << lines.join('|').toStdString();
  EXPECT_EQ(lines.filter("##### connect all start #####").size(), 1);
  EXPECT_EQ(errorLines(), 0) << lines.join('|').toStdString();
}

// ---- Controllers that filter duplicate advertisements ----------------------

// The longest silence between scan results for the device while the loop
// runs for `ms`.
long longestGap(platform::BleCentral& radio, const QString& id, int ms) {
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

// The window's thread kept busy past a call's deadline while a storm pauses
// reading: when it wakes, the deadline's timer comes before the socket,
// though the answer came long before it. An answer that has come is taken.
TEST_F(RadioTest, AnswerWaitingWhenItsDeadlineRunsOutIsTaken) {
  radio = std::make_shared<platform::BluezBleCentral>(
      platform::BluezBleCentral::Options{.serviceTimeout = std::chrono::seconds(1)});
  harness.command("filter-duplicates hci0 off");
  for (int i = 0; i < 40; ++i) {
    const QString address = QStringLiteral("C4:7F:51:0C:00:%1").arg(i, 2, 16, QLatin1Char('0')).toUpper();
    harness.command("device " + address + " Kavrel-B" + QString::number(i));
    harness.command("advertise " + address + " off");
  }
  listen();
  harness.command("storm 6 3000");
  runFor(500);                   // reading now pauses a frame at a time
  harness.command("delay 0.3");  // each answer 0.3 s late, well within its 1 s
  radio->startScan();
  QThread::msleep(1500);  // a long redraw, say
  runFor(1500);
  harness.command("delay 0");
  EXPECT_TRUE(console.lines().contains("Bluetooth: scanning started on hci0"))
      << console.lines().join('|').toStdString();
  EXPECT_EQ(errorLines(), 0) << console.lines().join('|').toStdString();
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
  harness.command("scan-cycle hci0 30");
  harness.command("device " + a1 + " Kavrel-A1");
  harness.command("device " + a2 + " Kavrel-A2");
  listen();
  radio->startScan();
  ASSERT_TRUE(waitUntil([&] { return results.size() >= 2; }));
  // The fixture's connect deadline is 3 s, a tenth of the cycle.
  ASSERT_TRUE(connectNow(a1)) << console.lines().join('|').toStdString();
  ASSERT_TRUE(connectNow(a2)) << console.lines().join('|').toStdString();
  EXPECT_EQ(harness.command("discovering"), "true") << "the scan goes on";
  EXPECT_EQ(errorLines(), 0) << console.lines().join('|').toStdString();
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

// ---- bluetoothd as it misbehaves ------------------------------------------

namespace {

// Lists the devices through a scan and adds them to the connection list.
void listAndAdd(DeviceModel& model, BluezHarness& harness, ConsoleCapture& console, const QStringList& ids) {
  model.checkDeviceState(true);
  ASSERT_TRUE(waitUntil([&] { return console.lines().contains("Bluetooth: scanning started on hci0"); }));
  for (const QString& id : ids) harness.command("rssi " + id + " -55");
  ASSERT_TRUE(waitUntil([&] { return model.scanDevices().size() == static_cast<std::size_t>(ids.size()); }));
  for (const auto& device : model.scanDevices()) model.addConnectDevice(device);
}

}  // namespace

TEST_F(RadioTest, RefusedConnectSaysBluetoothdsReasonAfterTheRequestAndConnectAllMovesOn) {
  harness.command("device " + a1 + " Kavrel-01");
  harness.command("device " + a2 + " Kavrel-02");
  harness.command("fail-connect " + a1 + " org.bluez.Error.Failed le-connection-abort-by-local");
  DeviceModel model(radio);
  listAndAdd(model, harness, console, {a1, a2});
  model.connectAll();
  ASSERT_TRUE(waitUntil([&] { return console.lines().contains("##### connect all end #####"); }, 15000))
      << console.lines().join('|').toStdString();

  const QStringList lines = console.lines();
  const QString failure =
      "Bluetooth: connection to " + a1 + " failed: hci0: org.bluez.Error.Failed: le-connection-abort-by-local";
  EXPECT_EQ(lines.filter(failure).size(), 1) << lines.join('|').toStdString();
  const qsizetype requested = lines.indexOf("* request connect : Kavrel-01");
  ASSERT_GE(requested, 0);
  EXPECT_LT(requested, lines.indexOf(failure)) << "the outcome comes after the request";
  EXPECT_LT(requested, lines.indexOf("##### disconnected event : Kavrel-01 #####"));
  // By identifier: the list is in the order the two were first heard.
  ASSERT_TRUE(model.getConnectDevice(a2));
  EXPECT_TRUE(model.getConnectDevice(a2)->isConnected) << "connect-all went on to the other device";
}

TEST_F(RadioTest, OutcomesNeverArriveInsideTheRequest) {
  harness.command("device " + a1 + " Kavrel-A1");
  listen();
  radio->connect(a1);
  radio->connect(a3);     // unknown
  radio->disconnect(a2);  // never connected
  EXPECT_TRUE(events.empty());
  ASSERT_TRUE(waitUntil([&] { return eventFor(a1, ConnectionState::Connected); }));
  radio->connect(a1);  // already open: answered, later
  const std::size_t before = events.size();
  EXPECT_EQ(events.size(), before);
  ASSERT_TRUE(waitUntil([&] { return events.size() > before; }));
}

TEST_F(RadioTest, ForgottenDeviceIsFoundAgainInRangeAndGivenUpOutOfRange) {
  harness.command("device " + a1 + " Kavrel-A1");
  harness.command("device " + a2 + " Kavrel-A2");
  listen();
  harness.command("forget " + a1);
  harness.command("forget " + a2);
  ASSERT_TRUE(waitUntil([&] { return harness.command("discovering") == "false"; }));
  radio->connect(a1);
  radio->connect(a2);
  // The service looks for them with a discovery of its own.
  ASSERT_TRUE(waitUntil([&] { return harness.command("discovering") == "true"; }));
  harness.command("device " + a1 + " Kavrel-A1");  // in range: heard again
  ASSERT_TRUE(waitUntil([&] { return eventFor(a1, ConnectionState::Connected); }))
      << console.lines().join('|').toStdString();
  ASSERT_TRUE(waitUntil([&] { return eventFor(a2, ConnectionState::Disconnected); }, 6000));
  EXPECT_EQ(console.lines().filter("Bluetooth: connection to " + a2 + " failed: not found within 3 s").size(), 1)
      << console.lines().join('|').toStdString();
  EXPECT_TRUE(waitUntil([&] { return harness.command("discovering") == "false"; }))
      << "nobody wants the discovery any more";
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

TEST_F(RadioTest, BluetoothdThatExitsEndsEveryLinkAndIsUsedAgainWhenItReturns) {
  ASSERT_NO_FATAL_FAILURE(connectTwo());
  radio->startScan();
  ASSERT_TRUE(waitUntil([&] { return harness.command("discovering") == "true"; }));
  harness.command("hang-writes " + a1 + " 0.5");
  for (int i = 0; i < 3; ++i) radio->writeWithResponse(a1, service, characteristic, "x");  // one out, two queued
  harness.command("kill");
  ASSERT_TRUE(waitUntil([&] {
    return eventFor(a1, ConnectionState::Disconnected) && eventFor(a2, ConnectionState::Disconnected);
  })) << console.lines().join('|').toStdString();
  EXPECT_EQ(console.lines().filter("Bluetooth: the Bluetooth service (bluetoothd) has gone").size(), 1);
  EXPECT_EQ(console.lines().filter("Bluetooth: 2 write(s) to " + a1 + " dropped").size(), 1)
      << console.lines().join('|').toStdString();
  EXPECT_EQ(radio->linkCount(), 0u);

  harness.command("restart");
  harness.command("device " + a1 + " Kavrel-A1");
  const QString back = "Bluetooth: the Bluetooth service (bluetoothd) is running";
  ASSERT_TRUE(waitUntil([&] { return console.lines().contains(back); }));
  events.clear();
  // At once: a request made as soon as it is back waits for its objects.
  ASSERT_TRUE(connectNow(a1)) << "connects work without a restart: " << console.lines().join('|').toStdString();
  EXPECT_TRUE(waitUntil([&] { return harness.command("discovering") == "true"; })) << "the scan resumes";
  const QStringList lines = console.lines();
  EXPECT_TRUE(lines.mid(lines.indexOf(back)).filter("not running").isEmpty()) << lines.join('|').toStdString();
}

TEST_F(RadioTest, AdapterRemovedEndsItsLinksAndOneAddedAgainServes) {
  harness.command("device " + a1 + " Kavrel-A1");
  listen();
  ASSERT_TRUE(connectNow(a1));
  harness.command("remove-adapter");
  ASSERT_TRUE(waitUntil([&] { return eventFor(a1, ConnectionState::Disconnected); }))
      << console.lines().join('|').toStdString();
  const QStringList failures = console.lines().filter("Bluetooth: connection to " + a1 + " failed: ");
  ASSERT_EQ(failures.size(), 1) << console.lines().join('|').toStdString();
  EXPECT_TRUE(failures[0].contains("adapter hci0")) << failures[0].toStdString();
  EXPECT_EQ(console.lines().filter("Bluetooth: adapter hci0 removed").size(), 1);
  radio->startScan();
  harness.command("add-adapter");
  harness.command("device " + a1 + " Kavrel-A1");
  ASSERT_TRUE(waitUntil([&] { return console.lines().contains("Bluetooth: adapter hci0 added"); }));
  EXPECT_TRUE(waitUntil([&] { return harness.command("discovering") == "true"; })) << "a new adapter joins the scan";
  events.clear();
  ASSERT_TRUE(connectNow(a1)) << console.lines().join('|').toStdString();
}

// bluetoothd holds one write per characteristic until the device answers and
// refuses another meanwhile: a slow write is reported once, and the next one
// waits for its answer instead of being refused.
TEST_F(RadioTest, SlowWriteIsReportedOnceAndTheNextWaitsForItsAnswer) {
  harness.command("device " + a1 + " Kavrel-A1");
  listen();
  ASSERT_TRUE(connectNow(a1));
  harness.command("hang-writes " + a1 + " 2.5");
  radio->writeWithResponse(a1, service, characteristic, "first");
  radio->writeWithResponse(a1, service, characteristic, "second");
  const QString late = "Bluetooth: write to " + a1 + ": no answer within 1 s; the next write waits for it";
  ASSERT_TRUE(waitUntil([&] { return console.lines().contains(late); })) << console.lines().join('|').toStdString();
  EXPECT_EQ(harness.json("writes " + a1).array().size(), 1) << "the second waits while bluetoothd holds the first";
  ASSERT_TRUE(waitUntil([&] { return harness.json("writes " + a1).array().size() == 2; }, 8000))
      << "the next write went out once the first was answered";
  ASSERT_TRUE(waitUntil([&] { return console.lines().filter(late).size() == 2; }, 8000));
  runFor(3000);  // both answered by now
  EXPECT_EQ(console.lines().filter(late).size(), 2)
      << "one line per slow write: " << console.lines().join('|').toStdString();
  EXPECT_EQ(errorLines(), 0) << "no write was refused: " << console.lines().join('|').toStdString();
  EXPECT_FALSE(eventFor(a1, ConnectionState::Disconnected));
}

TEST_F(RadioTest, LinkDroppedByTheDeviceGivesExactlyOneDisconnected) {
  harness.command("device " + a1 + " Kavrel-A1");
  listen();
  ASSERT_TRUE(connectNow(a1));
  radio->disconnect(a1);
  harness.command("drop " + a1);  // the device goes too, at the same time
  ASSERT_TRUE(waitUntil([&] { return eventFor(a1, ConnectionState::Disconnected); }));
  runFor(500);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const auto& e) { return e.second == ConnectionState::Disconnected; }),
            1);
}

// Any local user may send signals on the system bus: only bluetoothd's count.
TEST_F(RadioTest, SignalsFromAnotherConnectionThanBluetoothdsChangeNothing) {
  harness.command("device " + a1 + " Kavrel-A1");
  listen();
  ASSERT_TRUE(connectNow(a1)) << console.lines().join('|').toStdString();
  radio->startScan();
  ASSERT_TRUE(waitUntil([&] { return console.lines().contains("Bluetooth: scanning started on hci0"); }));
  harness.command("forge " + a1);
  runFor(500);
  EXPECT_FALSE(eventFor(a1, ConnectionState::Disconnected)) << "a forged Connected false";
  EXPECT_TRUE(std::none_of(results.begin(), results.end(), [](const QVariantMap& r) {
    return r.value("deviceId").toString() == "C4:7F:51:0A:12:99";
  })) << "an invented device";
  harness.command("drop " + a1);  // bluetoothd itself is still believed
  ASSERT_TRUE(waitUntil([&] { return eventFor(a1, ConnectionState::Disconnected); }));
}

TEST_F(RadioTest, DaemonThatNeitherAnnouncesGattObjectsNorSaysResolvedStillConnects) {
  harness.command("device " + a1 + " Kavrel-A1 quiet");
  listen();
  ASSERT_TRUE(connectNow(a1)) << console.lines().join('|').toStdString();
  radio->writeWithResponse(a1, service, characteristic, "x");
  ASSERT_TRUE(waitUntil([&] { return harness.json("writes " + a1).array().size() == 1; }));
}

TEST_F(RadioTest, LinksOpenedAreTakenDownAtExitAndAnUnansweredConnectIsCancelled) {
  ASSERT_NO_FATAL_FAILURE(connectTwo());
  harness.command("device " + a3 + " Kavrel-A3");
  harness.command("absent " + a3);
  radio->connect(a3);
  ASSERT_TRUE(waitUntil([&] { return harness.command("pending " + a3) == "true"; }));
  QElapsedTimer closing;
  closing.start();
  radio.reset();
  // bluetoothd answers Disconnect after its 2 s disconnect timer.
  EXPECT_LT(closing.elapsed(), 3500) << "bounded";
  EXPECT_EQ(harness.command("connected " + a1), "false");
  EXPECT_EQ(harness.command("connected " + a2), "false");
  EXPECT_EQ(harness.command("pending " + a3), "false") << "no connect left to happen behind the application's back";
}

// bluetoothd says a link is up by `Connected`, by `ServicesResolved` or only
// by answering Connect: when the ATT channel comes up before the kernel's
// connected event it never signals `Connected`.
TEST_F(RadioTest, LinkIsUpWhicheverSignBluetoothdGives) {
  harness.command("device " + a1 + " Kavrel-A1");  // silent about Connected
  harness.command("device " + a2 + " Kavrel-A2");
  harness.command("connect-signals " + a2);
  listen();
  for (const QString& id : {a1, a2}) {
    ASSERT_TRUE(connectNow(id)) << id.toStdString() << ": " << console.lines().join('|').toStdString();
    radio->writeWithResponse(id, service, characteristic, "x");
    ASSERT_TRUE(waitUntil([&] { return harness.json("writes " + id).array().size() == 1; }));
  }
  harness.command("drop " + a1);
  ASSERT_TRUE(waitUntil([&] { return eventFor(a1, ConnectionState::Disconnected); })) << "and down when it drops";
  EXPECT_TRUE(console.lines().isEmpty()) << console.lines().join('|').toStdString();
}

// Resolved later than the wait before the GATT objects are read, and said
// before they are announced: the tree, read once more, has them.
TEST_F(RadioTest, ServicesResolvedSaidBeforeItsObjectsAreAnnouncedStillConnects) {
  harness.command("device " + a1 + " Kavrel-A1");
  harness.command("slow-resolve " + a1 + " 1.5");
  harness.command("resolved-first " + a1);
  listen();
  ASSERT_TRUE(connectNow(a1)) << console.lines().join('|').toStdString();
  radio->writeWithResponse(a1, service, characteristic, "x");
  ASSERT_TRUE(waitUntil([&] { return harness.json("writes " + a1).array().size() == 1; }));
  EXPECT_TRUE(console.lines().isEmpty()) << console.lines().join('|').toStdString();
}

TEST_F(RadioTest, DisconnectDuringAConnectCancelsItWithOneOutcome) {
  harness.command("device " + a1 + " Kavrel-A1");
  harness.command("absent " + a1);  // its Connect would take bluetoothd 40 s to give up
  listen();
  radio->connect(a1);
  ASSERT_TRUE(waitUntil([&] { return harness.command("pending " + a1) == "true"; }));
  radio->disconnect(a1);
  ASSERT_TRUE(waitUntil([&] { return eventFor(a1, ConnectionState::Disconnected); }));
  runFor(500);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(harness.command("pending " + a1), "false");
  EXPECT_EQ(errorLines(), 0) << "asked for: " << console.lines().join('|').toStdString();
}

// Once connected, bluetoothd reads the device's own (GAP) name into `Name`;
// that is no advertisement, and the list keeps the advertised name.
TEST_F(RadioTest, NameReadAfterConnectingIsNoScanResult) {
  harness.command("device " + a1 + " Kavrel-A1");
  harness.command("gap-name " + a1 + " KVR-internal");
  listen();
  radio->startScan();
  ASSERT_TRUE(waitUntil([&] { return harness.command("discovering") == "true"; }));
  harness.command("rssi " + a1 + " -60");
  ASSERT_TRUE(waitUntil([&] { return results.size() == 1; }));
  ASSERT_TRUE(connectNow(a1));
  runFor(300);
  // It may still be heard advertising, always under its advertised name.
  for (const QVariantMap& result : results) EXPECT_EQ(result.value("name").toString(), "Kavrel-A1");
}

// Switched off (rfkill, the desktop's switch), an adapter refuses discovery
// with NotReady and drops its links: one line each way, no storm of calls,
// and everything resumes when it is switched on.
TEST_F(RadioTest, AdapterSwitchedOffIsSaidOnceAndServesAgainWhenSwitchedOn) {
  harness.command("device " + a1 + " Kavrel-A1");
  listen();
  ASSERT_TRUE(connectNow(a1));
  radio->startScan();
  ASSERT_TRUE(waitUntil([&] { return harness.command("discovering") == "true"; }));
  const int startsBefore = harness.command("calls hci0 StartDiscovery").toInt();

  harness.command("power hci0 off");
  ASSERT_TRUE(waitUntil([&] { return eventFor(a1, ConnectionState::Disconnected); }));
  radio->stopScan();
  radio->startScan();  // ticked again while off
  radio->connect(a2);  // nothing can connect now: said at once
  ASSERT_TRUE(waitUntil([&] { return eventFor(a2, ConnectionState::Disconnected); }));
  runFor(3000);
  EXPECT_LE(harness.command("calls hci0 StartDiscovery").toInt() - startsBefore, 1) << "no storm of calls";
  EXPECT_EQ(console.lines().filter("Bluetooth: adapter hci0 is switched off").size(), 1)
      << console.lines().join('|').toStdString();
  EXPECT_EQ(console.lines().filter("Bluetooth: connection to " + a2 + " failed: hci0: switched off").size(), 1)
      << console.lines().join('|').toStdString();
  EXPECT_LE(console.lines().size(), 5) << console.lines().join('|').toStdString();

  harness.command("power hci0 on");
  ASSERT_TRUE(waitUntil([&] { return harness.command("discovering") == "true"; })) << "the scan resumes";
  EXPECT_EQ(console.lines().filter("Bluetooth: adapter hci0 is switched on").size(), 1);
  events.clear();
  ASSERT_TRUE(connectNow(a1)) << console.lines().join('|').toStdString();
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

TEST_F(RadioTest, GarbageFromBluetoothdChangesNothingAndBreaksNothing) {
  harness.command("device " + a1 + " Kavrel-A1");
  listen();
  radio->startScan();
  ASSERT_TRUE(waitUntil([&] { return harness.command("discovering") == "true"; }));
  harness.command("garbage " + a1);
  harness.command("rssi " + a1 + " -50");
  ASSERT_TRUE(waitUntil([&] { return !results.empty(); }));
  EXPECT_EQ(results.back().value("rssi").toInt(), -50);
  EXPECT_TRUE(results.back().value("name").toString().startsWith("Kavrel \u202e\n"))
      << "names pass as they are; the console and the screen escape them: "
      << results.back().value("name").toString().left(20).toStdString();
  ASSERT_TRUE(connectNow(a1)) << console.lines().join('|').toStdString();
}

// ---- More devices than one adapter holds ------------------------------------

class AdaptersTest : public ::testing::Test {
 protected:
  BluezHarness harness;
  ConsoleCapture console;
  FastClock clock{10};  // the model's 3 s before each connect: 0.3 s
  platform::ScopedClock installed{clock};
  std::shared_ptr<platform::BluezBleCentral> radio;
  QStringList ids;

  // `linkSlots` links for each adapter hci0, hci1, ...; every device heard by all.
  void setUp(const std::vector<int>& linkSlots, int devices) {
    harness.command(QStringLiteral("slots hci0 %1").arg(linkSlots[0]));
    for (std::size_t i = 1; i < linkSlots.size(); ++i)
      harness.command(QStringLiteral("add-adapter hci%1 %2").arg(i).arg(linkSlots[i]));
    for (int d = 1; d <= devices; ++d) {
      ids << QStringLiteral("C4:7F:51:0A:13:%1").arg(d, 2, 10, QLatin1Char('0'));
      harness.command("device " + ids.back() + " Kavrel-" + QString::number(d));
      for (std::size_t i = 1; i < linkSlots.size(); ++i) {
        harness.command(QStringLiteral("device-on hci%1 ").arg(i) + ids.back() + " Kavrel-" + QString::number(d));
      }
    }
    radio = std::make_shared<platform::BluezBleCentral>();
  }

  int linksOn(int adapter) { return harness.command(QStringLiteral("links hci%1").arg(adapter)).toInt(); }

  // Lists every device, adds it and runs connect-all to its end.
  void connectAllOver(DeviceModel& model) {
    listAndAdd(model, harness, console, ids);
    model.connectAll();
    ASSERT_TRUE(waitUntil([&] { return console.lines().contains("##### connect all end #####"); }, 30000))
        << console.lines().join('|').toStdString();
  }
};

TEST_F(AdaptersTest, ConnectAllSpreadsFifteenDevicesOverThreeAdaptersOfFiveSlots) {
  setUp({5, 5, 5}, 15);
  DeviceModel model(radio);
  ASSERT_NO_FATAL_FAILURE(connectAllOver(model));
  for (const auto& device : model.connectDevices()) EXPECT_TRUE(device->isConnected) << device->name.toStdString();
  for (int adapter = 0; adapter < 3; ++adapter) EXPECT_EQ(linksOn(adapter), 5) << adapter;
  EXPECT_TRUE(console.lines().filter("failed").isEmpty()) << console.lines().join('|').toStdString();
}

TEST_F(AdaptersTest, FourteenSlotsForFifteenDevicesLeaveExactlyOneWithItsReason) {
  setUp({5, 5, 4}, 15);
  DeviceModel model(radio);
  ASSERT_NO_FATAL_FAILURE(connectAllOver(model));
  const auto& devices = model.connectDevices();
  EXPECT_EQ(std::count_if(devices.begin(), devices.end(), [](const auto& d) { return d->isConnected; }), 14);
  const QStringList failures = console.lines().filter("failed");
  ASSERT_EQ(failures.size(), 1) << console.lines().join('|').toStdString();
  for (const char* adapter : {"hci0: ", "hci1: ", "hci2: "}) {
    EXPECT_TRUE(
        failures[0].contains(QString::fromLatin1(adapter) + "org.bluez.Error.Failed: le-connection-abort-by-local"))
        << failures[0].toStdString();
  }
}

TEST_F(AdaptersTest, AnAdapterThatRefusesForLackOfSlotsGivesWayToTheNextInTheSameRequest) {
  setUp({1, 5}, 3);
  for (const QString& id : ids) harness.command("rssi-on hci0 " + id + " -40");  // hci0 hears them best
  for (const QString& id : ids) harness.command("rssi-on hci1 " + id + " -80");
  std::vector<std::pair<QString, platform::ConnectionState>> events;
  radio->setConnectionHandler([&](const QString& id, platform::ConnectionState s) { events.emplace_back(id, s); });
  ASSERT_TRUE(waitUntil([&] { return radio->knowsObjects(); }));
  for (const QString& id : ids) {
    radio->connect(id);
    ASSERT_TRUE(waitUntil([&] { return !events.empty() && events.back().first == id; }))
        << console.lines().join('|').toStdString();
    EXPECT_EQ(events.back().second, platform::ConnectionState::Connected) << "one request, one outcome";
  }
  EXPECT_EQ(linksOn(0), 1);
  EXPECT_EQ(linksOn(1), 2);
  EXPECT_TRUE(console.lines().isEmpty()) << console.lines().join('|').toStdString();
}

TEST_F(AdaptersTest, AnAdapterRemovedDuringConnectAllEndsItsLinksAndTheRestGoOn) {
  setUp({5, 5, 5}, 9);
  DeviceModel model(radio);
  listAndAdd(model, harness, console, ids);
  model.connectAll();
  ASSERT_TRUE(waitUntil([&] { return linksOn(1) >= 2; }, 20000)) << console.lines().join('|').toStdString();
  harness.command("remove-adapter-named hci1");
  ASSERT_TRUE(waitUntil([&] { return console.lines().contains("##### connect all end #####"); }, 30000))
      << console.lines().join('|').toStdString();
  EXPECT_EQ(console.lines().filter("Bluetooth: adapter hci1 removed").size(), 1);
  // Its links end with a line naming it; attempts under way go on elsewhere.
  const QStringList ended = console.lines().filter("failed").filter("adapter hci1");
  EXPECT_GE(ended.size(), 1) << console.lines().join('|').toStdString();
  EXPECT_EQ(ended.size(), console.lines().filter("failed").size()) << console.lines().join('|').toStdString();
  const auto& devices = model.connectDevices();
  const auto connected = std::count_if(devices.begin(), devices.end(), [](const auto& d) { return d->isConnected; });
  // Connect-all may ask again for a device whose link failed (another
  // device's event moves it on while that request waits): such a device
  // can end connected after its line.
  for (const auto& d : devices) {
    EXPECT_TRUE(d->isConnected || !ended.filter(d->deviceId).isEmpty())
        << d->deviceId.toStdString()
        << " ends neither connected nor with its line: " << console.lines().join('|').toStdString();
  }
  EXPECT_EQ(linksOn(0) + linksOn(2), connected);
}
