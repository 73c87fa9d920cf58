// The Qt Bluetooth service (the radio on Windows) run against a model of
// Qt's Windows backend, on virtual time.
#include <gtest/gtest.h>

#include <QVariantMap>

#include <algorithm>

#include <functional>
#include <memory>
#include <vector>

#include "ConsoleCapture.h"
#include "VirtualClock.h"
#include "WinRtRadioModel.h"
#include "platform/ble/KavrelGatt.h"
#include "platform/ble/qtbluetooth/AgentScanner.h"
#include "platform/ble/qtbluetooth/RadioBleCentral.h"

using namespace std::chrono_literals;
using platform::ConnectionState;

namespace {

// kDevice is on the air in all the tests here, as the fixture adds it to the model. kOther exists
// just in the tests that add it themselves.
const QString kDevice = QStringLiteral("C4:7F:51:0A:20:01");
const QString kOther = QStringLiteral("C4:7F:51:0A:20:02");

// Runs the real RadioBleCentral on WinRtRadioModel and the virtual clock, and keeps what comes out
// of it: scan results in `heard`, link states in `events`, indications in `values`, printed lines
// in `console`. Nothing happens between steps unless a test moves the clock, so the times compared
// below are exact and a minute of scanning costs no real minute.
class QtRadioTest : public ::testing::Test {
 protected:
  QtRadioTest() { model->add(kDevice, {QStringLiteral("Kavrel 001")}); }

  // Made on first use, so that a test can set the model up before.
  platform::RadioBleCentral& radio() {
    // Making the central already has effects, such as saying that the adapter is off, so a test
    // that needs another state of the model must set it before its first call of radio().
    if (!central) {
      central = std::make_unique<platform::RadioBleCentral>(model);
      subscription = central->scanResults().listen([this](const QVariant& result) {
        // A scan result is a map read by key. A missing key would give an empty string or 0 here
        // and not an error, so a renamed key shows up as a failed comparison of id, strength or
        // name.
        const QVariantMap map = result.toMap();
        heard.push_back({clock.sinceStart(), map.value("deviceId").toString(), map.value("rssi").toInt(),
                         map.value("name").toString()});
      });
      central->setConnectionHandler(
          [this](const QString& id, ConnectionState state) { events.emplace_back(id, state); });
      central->setValueHandler([this](const QString& id, const QString& characteristic, const QByteArray& value) {
        values.push_back({id, characteristic, value});
      });
    }
    return *central;
  }

  // The device advertises every `every` for `duration`, and the clock moves on.
  void advertise(const QString& address, std::chrono::milliseconds duration, std::chrono::milliseconds every = 500ms) {
    // The advertisement goes out before the clock moves, so the first one falls on the moment of
    // the call and none on its end: 2 s at 500 ms gives four, at 0, 500, 1000 and 1500 ms. Calls
    // in a row therefore never advertise twice at the same moment. A duration that is no multiple
    // of `every` is rounded up to the next one.
    for (auto passed = 0ms; passed < duration; passed += every) {
      model->advertise(address);
      clock.advance(every);
    }
  }

  // Allows 2 s for the link to come up but does not check that it did; tests that depend on the
  // link count the Connected events afterwards.
  void connect(const QString& address) {
    radio().connect(address);
    clock.advance(2s);
  }

  long eventsFor(const QString& id, ConnectionState state) const {
    return std::count(events.begin(), events.end(), std::make_pair(id, state));
  }

  struct Heard {
    std::chrono::microseconds at;
    QString id;
    int rssi;
    QString name;
  };
  struct Value {
    QString id, characteristic;
    QByteArray value;
  };

  // The order of these members matters. The clock is installed before the model and the central
  // are made, and as members are destroyed in reverse, the subscription ends before the central
  // goes, and the central goes while the virtual clock is still installed.
  platform::VirtualClock clock;
  platform::ScopedClock installed{clock};
  ConsoleCapture console;
  std::shared_ptr<WinRtRadioModel> model = std::make_shared<WinRtRadioModel>();
  std::unique_ptr<platform::RadioBleCentral> central;
  platform::ScanFeed::Subscription subscription;
  std::vector<Heard> heard;
  std::vector<std::pair<QString, ConnectionState>> events;
  std::vector<Value> values;
};

// --- Scanning -------------------------------------------------------------

TEST_F(QtRadioTest, ADeviceAdvertisingTheSameAtTheSameStrengthIsHeardWithinEveryFiveSeconds) {
  // The strength stays at -60 throughout, the case in which the scanner has to start anew to go on
  // hearing a device. Compare ADeviceWhoseStrengthKeepsChangingNeedsNoNewStart, where it must not.
  radio().startScan();
  EXPECT_EQ(console.take(), QStringList({"Bluetooth: scanning started"}));

  advertise(kDevice, 30s);

  ASSERT_FALSE(heard.empty());
  EXPECT_LE(heard.front().at, 500ms);
  // Starting from the first report makes the first gap 0; how late that report came is checked on
  // its own above.
  auto last = heard.front().at;
  for (const Heard& h : heard) {
    EXPECT_EQ(h.id, kDevice);
    EXPECT_EQ(h.rssi, -60);
    EXPECT_LE(h.at - last, 5000ms) << "a gap the state check would take for a device switched off";
    last = h.at;
  }
  // The loop sees gaps between reports alone. Without this line a scan that fell silent after 10 s
  // and never came back would pass.
  EXPECT_LE(30s - last, 5000ms);
  EXPECT_TRUE(console.lines().isEmpty()) << console.lines().join('\n').toStdString();
}

TEST_F(QtRadioTest, TheOutOfRangeEventAndCachedDevicesAreNotAdvertisements) {
  model->add(kOther, {QStringLiteral("Kavrel 002"), 0});  // a device known only from Windows' cache
  radio().startScan();
  advertise(kDevice, 2s);
  advertise(kOther, 2s);
  const std::size_t before = heard.size();
  // With nothing heard at all, the equal counts below would hold without proving anything.
  ASSERT_GT(before, 0u);

  clock.advance(60s);  // not heard since: Windows reports it out of range
  model->outOfRange(kDevice);
  clock.advance(1s);

  EXPECT_EQ(heard.size(), before);
  // kOther did advertise for 2 s, yet no result may carry its address.
  for (const Heard& h : heard) EXPECT_EQ(h.id, kDevice);
}

TEST_F(QtRadioTest, RadioSwitchedOffAndOnDuringAScanIsSaidOnceEachWayAndScanningComesBack) {
  radio().startScan();
  advertise(kDevice, 1s);
  connect(kDevice);
  ASSERT_EQ(eventsFor(kDevice, ConnectionState::Connected), 1);
  console.clear();

  model->switchRadio(false);
  // Moving the clock by 0 ms delivers what is already waiting without letting time pass. Clearing
  // `heard` after it keeps reports from before the switch out of the check below.
  clock.advance(0ms);
  heard.clear();
  // The device goes on advertising, so the silence checked next comes from the radio being off and
  // not from an empty room.
  advertise(kDevice, 10s);

  EXPECT_TRUE(heard.empty());
  // Nobody called disconnect(): the link ended with the radio, and the app must still be told,
  // once.
  EXPECT_EQ(eventsFor(kDevice, ConnectionState::Disconnected), 1);
  EXPECT_EQ(console.take(), QStringList({"Bluetooth: the adapter was switched off; scanning resumes once it is back"}));

  model->switchRadio(true);
  const auto on = clock.sinceStart();
  advertise(kDevice, 2s);

  ASSERT_FALSE(heard.empty());
  EXPECT_LE(heard.front().at - on, 500ms);
  EXPECT_EQ(console.take(), QStringList({"Bluetooth: the adapter was switched on; scanning again"}));
}

TEST_F(QtRadioTest, RadioOffAtStartIsSaidAndScanningStartsWhenItIsSwitchedOn) {
  model->switchRadio(false);
  // Called just to make the central, which then says the state of the adapter by itself, before
  // any scan is asked for.
  radio();
  clock.advance(0ms);
  EXPECT_EQ(console.take(), QStringList({"Bluetooth: the adapter is switched off"}));
  radio().startScan();
  EXPECT_EQ(console.take(),
            QStringList({"Bluetooth: the adapter is switched off; scanning starts once it is switched on"}));
  advertise(kDevice, 10s);
  EXPECT_TRUE(heard.empty());
  EXPECT_EQ(model->agentStarts(), 0) << "nothing is tried while the radio is off";

  model->switchRadio(true);
  advertise(kDevice, 1s);

  EXPECT_FALSE(heard.empty());
  EXPECT_EQ(console.take(), QStringList({"Bluetooth: the adapter was switched on; scanning again"}));
}

TEST_F(QtRadioTest, ADeviceWhoseStrengthKeepsChangingNeedsNoNewStart) {
  radio().startScan();
  for (int i = 0; i < 60; ++i) {
    // Alternates between -60 and -61, so that no advertisement equals the one before it. All 60
    // are then reported by the one agent, and a restart would be pure cost.
    model->device(kDevice).rssi = -60 - i % 2;
    advertise(kDevice, 500ms);
  }
  EXPECT_EQ(heard.size(), 60u);
  EXPECT_EQ(model->agentStarts(), 1) << "each start costs Windows' lookups and a spin of the event loop";
}

// A display whose name comes in its scan response, first resolved without
// it, and whose strength keeps changing (so that it never goes quiet).
TEST_F(QtRadioTest, ADisplayFirstResolvedWithoutItsNameIsListedWithinAFewSeconds) {
  // The model leaves the name out of the first two resolutions. The scan's own start and one more
  // use these up, and the third start brings the name, hence the count of 3 below.
  model->device(kDevice).namelessResolutions = 2;
  radio().startScan();
  for (int i = 0; i < 20; ++i) {
    model->device(kDevice).rssi = -60 - i % 2;
    advertise(kDevice, 500ms);
  }
  const auto named = std::find_if(heard.begin(), heard.end(), [](const Heard& h) { return !h.name.isEmpty(); });
  ASSERT_NE(named, heard.end()) << "never heard with its name";
  EXPECT_EQ(named->name, "Kavrel 001");
  EXPECT_LE(named->at, 3s) << "two new starts, each a second after the one before";
  // Checked from the first named report to the end: once known, the name must not be lost again in
  // a later report.
  EXPECT_TRUE(std::all_of(named, heard.end(), [](const Heard& h) { return h.name == "Kavrel 001"; }));
  EXPECT_EQ(model->agentStarts(), 3) << "no new start once it has its name";
  EXPECT_EQ(console.take(), QStringList({"Bluetooth: scanning started"}));
}

// A room where a new nameless advertiser appears every 3 s (phones passing,
// rotating addresses): the starts for names stay within their bound a
// minute, and the display beside them stays heard.
TEST_F(QtRadioTest, NewNamelessAdvertisersEveryFewSecondsCostABoundedNumberOfStarts) {
  using platform::AgentScanner;
  radio().startScan();
  // Each stays, advertising every second.
  std::vector<QString> passers;
  for (int second = 0; second < 120; ++second) {
    // A newcomer at seconds 0, 3, 6 and so on up to 117 makes 40 passers. The last two address
    // digits are their index in hex, 00 to 27, so no two share an address.
    if (second % 3 == 0) {
      passers.push_back(QStringLiteral("7A:00:00:00:00:%1").arg(passers.size(), 2, 16, QLatin1Char('0')));
      model->add(passers.back(), {.name = QString(), .namelessResolutions = 1000});
    }
    for (const QString& passer : passers) {
      model->device(passer).rssi = -70 - second % 2;
      model->advertise(passer);
    }
    // The strength changes once a second while the display advertises twice a second, so every
    // other advertisement repeats the one before. The 1500 ms allowed below leaves room for that
    // and for a start in between.
    model->device(kDevice).rssi = -60 - second % 2;
    advertise(kDevice, 1s);
  }
  const int starts = model->agentStarts();
  std::cout << "nameless passers: " << passers.size() << " in 120 s; agent starts: " << starts << std::endl;
  // The scan's own start, the allowance for two minutes, and one more. Without a limit shared by
  // all devices, 40 passers could each ask for starts of their own.
  EXPECT_LE(starts, 1 + 2 * AgentScanner::renameStartsPerMinute + 1);
  auto last = 0us;
  for (const Heard& h : heard) {
    if (h.id != kDevice) continue;
    EXPECT_LE(h.at - last, 1500ms) << "the display unheard for long";
    last = h.at;
  }
}

// Most nameless devices have no name at all: they cost a few new starts,
// and a named display beside them stays heard all the while.
TEST_F(QtRadioTest, ADeviceThatNeverHasANameCostsABoundedNumberOfNewStarts) {
  using platform::AgentScanner;
  model->add(kOther, {.name = QString(), .namelessResolutions = 1000});
  radio().startScan();
  for (int i = 0; i < 60; ++i) {
    model->device(kDevice).rssi = -60 - i % 2;
    model->device(kOther).rssi = -70 - i % 2;
    model->advertise(kOther);
    advertise(kDevice, 500ms);
  }
  // An exact count, not a bound: the tries must be used up within these 30 s and then end, though
  // the device is still heard without a name.
  EXPECT_EQ(model->agentStarts(), 1 + AgentScanner::renameTries);
  auto last = 0us;
  for (const Heard& h : heard) {
    if (h.id != kDevice) continue;
    EXPECT_LE(h.at - last, 1500ms) << "the display unheard for long";
    last = h.at;
  }
  // The last advertisement goes out at 29.5 s. This catches a display lost near the end, which the
  // gaps in the loop cannot show.
  EXPECT_GE(last, 29s);
}

TEST_F(QtRadioTest, AnAgentThatStopsDeliveringIsReplacedAndOneThatFailsIsSaidOnce) {
  using platform::AgentScanner;
  radio().startScan();
  advertise(kDevice, 1s);
  console.clear();

  model->stallAgents();
  model->failStarts(3);  // and the next starts fail too
  heard.clear();
  // One quiet period to notice the stalled agent and three more for the starts that fail, then 2 s
  // in which the working agent can report.
  advertise(kDevice, 1s + AgentScanner::quietAfter * 4 + 2s);

  ASSERT_FALSE(heard.empty());
  EXPECT_LE(heard.front().at, 1s + AgentScanner::quietAfter * 4 + AgentScanner::checkEvery + 500ms);
  // The first start, the three that fail and the one that works. The three failures together may
  // print one line, checked next.
  EXPECT_GE(model->agentStarts(), 1 + 3 + 1);
  EXPECT_EQ(console.take(), QStringList({"Bluetooth: scanning failed: Unknown error; trying again every 2.5 s"}));

  radio().stopScan();
  const int starts = model->agentStarts();
  heard.clear();
  // A retry still pending from the failures above would show up in this minute as a further start.
  advertise(kDevice, 60s);
  EXPECT_TRUE(heard.empty());
  EXPECT_EQ(model->agentStarts(), starts) << "no new start after stop";
  EXPECT_EQ(console.take(), QStringList({"Bluetooth: scanning stopped"}));
}

TEST_F(QtRadioTest, AnAgentThatFindsTheRadioOffWhileTheAdapterReadsOnIsTriedAgain) {
  using platform::AgentScanner;
  // The radio of the model is never switched here, so no change of the adapter will announce that
  // it is back. The scanner must try again by time instead of waiting for such a change.
  model->failStarts(2, /*poweredOff=*/true);
  radio().startScan();
  advertise(kDevice, AgentScanner::quietAfter * 2 + 2s);

  ASSERT_FALSE(heard.empty());
  EXPECT_LE(heard.front().at, AgentScanner::quietAfter * 2 + AgentScanner::checkEvery + 500ms);
  // Two starts that find the radio off and a third that works. The message for the two is said
  // once.
  EXPECT_EQ(model->agentStarts(), 3);
  EXPECT_EQ(console.take(),
            QStringList({"Bluetooth: the adapter is switched off; scanning starts once it is switched on"}));
}

// On Windows a start of the agent spins the event loop while it waits for
// the adapter: what the operator or the radio do meanwhile must hold.
struct DuringStartCase {
  const char* name;
  // Runs inside the agent's start, before that start has returned.
  std::function<void(platform::RadioBleCentral&, WinRtRadioModel&)> events;
  QStringList lines;
  bool scanning;  // afterwards
};

void PrintTo(const DuringStartCase& c, std::ostream* out) { *out << c.name; }

// Adds the parameter to the fixture, so these cases share its clock, model and records.
class QtRadioDuringStartTest : public QtRadioTest, public ::testing::WithParamInterface<DuringStartCase> {};

TEST_P(QtRadioDuringStartTest, WhatHappensWhileAStartWaitsHolds) {
  radio().startScan();
  advertise(kDevice, 1s);
  console.clear();
  model->duringNextStart([&] { GetParam().events(radio(), *model); });
  advertise(kDevice, 3s);  // the device is quiet long enough for a new start
  // If the second start had not happened, the events would not have run and the checks below would
  // prove nothing.
  ASSERT_EQ(model->agentStarts(), 2);

  const int starts = model->agentStarts();
  heard.clear();
  advertise(kDevice, 40s);

  EXPECT_EQ(console.take(), GetParam().lines);
  // One agent and not two: when scanning is stopped and started again inside a waiting start, the
  // outer start must not leave its own agent running beside the new one.
  EXPECT_EQ(model->activeAgents(), GetParam().scanning ? 1 : 0);
  EXPECT_EQ(!heard.empty(), GetParam().scanning);
  if (!GetParam().scanning) {
    EXPECT_EQ(model->agentStarts(), starts) << "nothing started afterwards";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Events, QtRadioDuringStartTest,
    ::testing::Values(DuringStartCase{"ScanningStopped",
                                      [](platform::RadioBleCentral& r, WinRtRadioModel&) { r.stopScan(); },
                                      {"Bluetooth: scanning stopped"},
                                      false},
                      DuringStartCase{"StoppedAndStartedAgain",
                                      [](platform::RadioBleCentral& r, WinRtRadioModel&) {
                                        // Both calls come while the outer start is still waiting,
                                        // so that start returns into a scan that is no longer the
                                        // one it was made for.
                                        r.stopScan();
                                        r.startScan();
                                      },
                                      {"Bluetooth: scanning stopped", "Bluetooth: scanning started"},
                                      true},
                      DuringStartCase{"RadioSwitchedOff",
                                      [](platform::RadioBleCentral&, WinRtRadioModel& m) { m.switchRadio(false); },
                                      {"Bluetooth: the adapter was switched off; scanning resumes once it is back"},
                                      false}),
    [](const ::testing::TestParamInfo<DuringStartCase>& info) { return std::string(info.param.name); });

// --- Links -----------------------------------------------------------------

struct SetupCase {
  const char* name;
  std::function<void(WinRtRadioModel&)> arrange;
  QString line;  // the one failure line; empty for a link that comes up
};

void PrintTo(const SetupCase& setup, std::ostream* out) { *out << setup.name; }

class QtRadioSetupTest : public QtRadioTest, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(QtRadioSetupTest, ConnectedOnlyOnceIndicationsAreOnElseOneLineAndTheLinkIsTakenDown) {
  GetParam().arrange(*model);
  radio().connect(kDevice);
  // Longer than the 20 s after which a connection is given up, so that setups that never answer
  // have failed by now too.
  clock.advance(25s);

  if (GetParam().line.isEmpty()) {
    // The whole list is compared, so a second Connected or a passing Disconnected fails as well.
    EXPECT_EQ(events, (std::vector<std::pair<QString, ConnectionState>>{{kDevice, ConnectionState::Connected}}));
    EXPECT_TRUE(console.lines().isEmpty()) << console.lines().join('\n').toStdString();
    // Connected is to mean that values arrive, so one is sent through at once.
    model->indicate(kDevice, "\x01\x02");
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].id, kDevice);
    EXPECT_EQ(values[0].characteristic, platform::kavrelCharacteristicUuid);
    EXPECT_EQ(values[0].value, QByteArray("\x01\x02"));
    return;
  }
  // A setup that fails must not report Connected first, even when the link itself came up and a
  // later step failed.
  EXPECT_EQ(events, (std::vector<std::pair<QString, ConnectionState>>{{kDevice, ConnectionState::Disconnected}}));
  EXPECT_EQ(console.lines(), QStringList({"Bluetooth: connection to " + kDevice + " failed: " + GetParam().line}));
  EXPECT_FALSE(model->linked(kDevice));
}

const QString kNoReason =
    "no answer within 20 s; the system gives no reason (the device may be off or out of range, or the adapter may "
    "have no room for another link)";

INSTANTIATE_TEST_SUITE_P(
    Setups, QtRadioSetupTest,
    ::testing::Values(
        SetupCase{"Answers", [](WinRtRadioModel&) {}, {}},
        // Qt's own 5 s steps to open the device and its GATT session; the
        // values are not read, so discovery does not add 5 s per value.
        SetupCase{"SlowStepsWithinTheDeadline",
                  [](WinRtRadioModel& m) {
                    // These three steps take 13 s together, which leaves time for the rest before
                    // the 20 s are over.
                    m.steps.openDevice = 5s;
                    m.steps.gattSession = 5s;
                    m.steps.services = 3s;
                  },
                  {}},
        SetupCase{"NoService", [](WinRtRadioModel& m) { m.device(kDevice).hasService = false; },
                  "the device has no service " + platform::kavrelServiceUuid},
        SetupCase{"NoCharacteristic", [](WinRtRadioModel& m) { m.device(kDevice).hasCharacteristic = false; },
                  "the device has no characteristic " + platform::kavrelCharacteristicUuid},
        SetupCase{"CannotIndicate", [](WinRtRadioModel& m) { m.device(kDevice).canIndicate = false; },
                  "characteristic " + platform::kavrelCharacteristicUuid + " cannot indicate"},
        SetupCase{"RefusesIndications", [](WinRtRadioModel& m) { m.device(kDevice).refusesIndications = true; },
                  "the device refused to enable indications"},
        SetupCase{"IndicationWriteNeverCompletes", [](WinRtRadioModel& m) { m.device(kDevice).dropsWrites = true; },
                  kNoReason},
        SetupCase{"DoesNotAnswer", [](WinRtRadioModel& m) { m.device(kDevice).answers = false; }, kNoReason}),
    [](const ::testing::TestParamInfo<SetupCase>& info) { return std::string(info.param.name); });

TEST_F(QtRadioTest, TheLinkDownIsReportedAfterTheDisconnectReturnsAndAConnectAfterItWorks) {
  connect(kDevice);
  ASSERT_EQ(eventsFor(kDevice, ConnectionState::Connected), 1);

  radio().disconnect(kDevice);  // Qt's backend reports the link down inside this call
  // The handler must not run inside the caller's own disconnect(). The event waits for the event
  // loop, which the 0 ms step below lets run.
  EXPECT_EQ(eventsFor(kDevice, ConnectionState::Disconnected), 0);
  clock.advance(0ms);
  EXPECT_EQ(eventsFor(kDevice, ConnectionState::Disconnected), 1);
  EXPECT_FALSE(model->linked(kDevice));

  connect(kDevice);
  EXPECT_EQ(eventsFor(kDevice, ConnectionState::Connected), 2);
  EXPECT_TRUE(console.lines().isEmpty()) << console.lines().join('\n').toStdString();
}

TEST_F(QtRadioTest, ALinkThatGoesDownEndsInOneDisconnectedAndNoLine) {
  connect(kDevice);
  model->dropLink(kDevice);  // an error first, then the link down
  clock.advance(1s);

  // The backend reports two things, an error and the link down; the app must see one Disconnected.
  EXPECT_EQ(events, (std::vector<std::pair<QString, ConnectionState>>{{kDevice, ConnectionState::Connected},
                                                                      {kDevice, ConnectionState::Disconnected}}));
  EXPECT_TRUE(console.lines().isEmpty()) << console.lines().join('\n').toStdString();
  connect(kDevice);
  EXPECT_EQ(eventsFor(kDevice, ConnectionState::Connected), 2);
}

TEST_F(QtRadioTest, AWriteTheBackendDropsIsGivenUpAtTheDeadlineAndTheNextOneGoesOut) {
  connect(kDevice);
  const QString& data = platform::kavrelCharacteristicUuid;

  model->device(kDevice).dropsWrites = true;
  radio().writeWithResponse(kDevice, platform::kavrelServiceUuid, data, "first");
  // The model is set to answer again before the second write is made, so if that one does not go
  // out, it is because it waits behind the first.
  model->device(kDevice).dropsWrites = false;
  radio().writeWithResponse(kDevice, platform::kavrelServiceUuid, data, "second");
  // Together with the 2 s below this places the moment the first write is given up between 34 s
  // and 36 s after it was made. The line about the missing answer names 5 s: it comes long before,
  // and giving up adds no line.
  clock.advance(34s);
  EXPECT_TRUE(model->written().empty()) << "the second waits for the first";
  clock.advance(2s);

  EXPECT_EQ(model->written(), (std::vector<std::pair<QString, QByteArray>>{{kDevice, "second"}}));
  EXPECT_EQ(console.take(),
            QStringList({"Bluetooth: write to " + kDevice + ": no answer within 5 s; the next write waits for it"}));

  // Unlike a dropped write, a refused one is answered, so it fails at once with its own line and
  // no deadline passes.
  model->device(kDevice).refusesWrites = true;
  radio().writeWithResponse(kDevice, platform::kavrelServiceUuid, data, "third");
  clock.advance(1s);
  EXPECT_EQ(console.take(), QStringList({"Bluetooth: write to " + kDevice + " failed: the device refused it"}));
}

}  // namespace
