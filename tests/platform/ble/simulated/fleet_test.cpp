/*
 * Runs a simulated fleet of BLE devices on a virtual clock and checks what a caller sees of it:
 * advertisements, connection changes, values and console lines. The fixture's callbacks append to
 * lists, with the clock's time for adverts and connection events. A test alternates requests to
 * the fleet with clock.advance and then reads the lists. Time moves only in those advances, so
 * delays of many seconds are checked without waiting for them. The last test builds its own larger
 * fleet without the fixture.
 */
#include <gtest/gtest.h>

#include <map>

#include "ConsoleCapture.h"
#include "VirtualClock.h"
#include "framework/sdk/KavrelProtocol.h"
#include "platform/ble/simulated/SimulatedFleet.h"

namespace {

using platform::ConnectionState;
using platform::SimulatedFleet;
using namespace std::chrono_literals;

// Members are built from the top down and destroyed from the bottom up. The virtual clock is
// therefore installed before the fleet exists, and the subscription ends before the lists its
// listener fills are gone.
class FleetTest : public ::testing::Test {
 protected:
  platform::VirtualClock clock;
  platform::ScopedClock installed{clock};
  ConsoleCapture console;
  SimulatedFleet fleet{SimulatedFleet::Options{}};
  std::vector<std::pair<platform::TimePoint, QVariantMap>> adverts;
  std::vector<std::tuple<platform::TimePoint, QString, ConnectionState>> events;
  std::vector<std::pair<QString, QByteArray>> values;
  platform::ScanFeed::Subscription subscription;

  void SetUp() override {
    subscription =
        fleet.scanResults().listen([this](const QVariant& r) { adverts.emplace_back(clock.now(), r.toMap()); });
    fleet.setConnectionHandler(
        [this](const QString& id, ConnectionState s) { events.emplace_back(clock.now(), id, s); });
    // The second string is dropped: a value is recorded by device id and bytes alone.
    fleet.setValueHandler(
        [this](const QString& id, const QString&, const QByteArray& v) { values.emplace_back(id, v); });
  }

  int advertsOf(const QString& id) const {
    return static_cast<int>(std::count_if(adverts.begin(), adverts.end(),
                                          [&](const auto& a) { return a.second.value("deviceId").toString() == id; }));
  }

  static inline const QString a1 = QStringLiteral("C4:7F:51:0A:12:01");
};

TEST_F(FleetTest, DefaultFleetAdvertisesEveryDeviceWithWanderingRssiWhileScanning) {
  clock.advance(5s);
  EXPECT_TRUE(adverts.empty()) << "nothing is heard before scanning starts";
  fleet.startScan();
  clock.advance(10s);
  std::map<QString, std::vector<int>> rssiById;
  std::set<QString> names;
  for (const auto& [at, result] : adverts) {
    rssiById[result.value("deviceId").toString()].push_back(result.value("rssi").toInt());
    names.insert(result.value("name").toString());
  }
  EXPECT_EQ(rssiById.size(), SimulatedFleet::defaultFleet().size());
  for (const auto& [id, rssi] : rssiById) {
    // Over 10 s the longest gap of 1000 ms gives at least 10 adverts, and the shortest of 100 ms
    // at most 100.
    EXPECT_GE(rssi.size(), 10u) << id.toStdString() << ": one advertisement every 100 to 1000 ms";
    EXPECT_LE(rssi.size(), 100u) << id.toStdString();
    for (int value : rssi) EXPECT_TRUE(value >= -95 && value <= -35) << value;
  }
  EXPECT_TRUE(names.contains("Shop Kavrel Window"));
  EXPECT_TRUE(names.contains(""));
  EXPECT_TRUE(names.contains("kavrel spare"));
  EXPECT_EQ(console.lines(), QStringList({"Simulated Kavrel fleet: scanning started"}));

  fleet.stopScan();
  const std::size_t heard = adverts.size();
  clock.advance(5s);
  EXPECT_EQ(adverts.size(), heard);
  EXPECT_EQ(console.lines().last(), "Simulated Kavrel fleet: scanning stopped");
}

TEST_F(FleetTest, ConnectedDeviceAnswersIndicationsAndWritesAndStopsAdvertising) {
  fleet.startScan();
  fleet.connect(a1);
  clock.advance(1500ms);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<2>(events[0]), ConnectionState::Connected);
  // No time passes between startScan and connect, so the event's time less the clock's start is
  // the connection delay itself.
  EXPECT_GE(std::get<0>(events[0]) - clock.start(), 100ms);

  fleet.enableIndications(a1, "svc", "chr");
  clock.advance(300ms);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(KavrelProtocol::getNofifyType(values[0].second), "RSP_DEV_INFO");
  // Only the last byte of the two frames is compared; the rest of the answer is covered just by
  // its type, checked above.
  EXPECT_EQ(values[0].second.right(1), KavrelProtocol::getRequestData("AA 55 00 08 01 01 01 00 00 00 00").right(1))
      << "a well-formed frame with its checksum";

  fleet.writeWithResponse(a1, "svc", "chr", KavrelProtocol::getLeftUpDown("up"));
  clock.advance(200ms);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(KavrelProtocol::getNofifyType(values[1].second), "RSP_DISP_LINE");

  // Adverts from before the link came up are already in the list, so later checks compare with
  // this count and not with zero.
  const int before = advertsOf(a1);
  clock.advance(5s);
  EXPECT_EQ(advertsOf(a1), before) << "a connected device does not advertise";

  fleet.disconnect(a1);
  clock.advance(400ms);
  EXPECT_EQ(std::get<2>(events.back()), ConnectionState::Disconnected);
  clock.advance(2s);
  EXPECT_GT(advertsOf(a1), before) << "it advertises again";
}

TEST_F(FleetTest, DeviceThatIsOffOrUnknownAnswersDisconnectedAfterAFewSeconds) {
  fleet.setPowered(a1, false);
  fleet.connect(a1);
  fleet.connect("00:00:00:00:00:00");
  clock.advance(1900ms);
  EXPECT_TRUE(events.empty());
  // Both attempts must still be open at 1.9 s and must have ended by 1.9 + 2.1 = 4 s.
  clock.advance(2100ms);
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) EXPECT_EQ(std::get<2>(event), ConnectionState::Disconnected);
  EXPECT_EQ(console.lines().size(), 2) << "each failed attempt says why";
}

TEST_F(FleetTest, FlakyDeviceFailsSomeAttemptsButNotAll) {
  const QString flaky = "C4:7F:51:0A:12:04";
  int failures = 0;
  for (int i = 0; i < 40; ++i) {
    // Drops the event of the previous round's disconnect, so the size check below counts this
    // attempt alone.
    events.clear();
    fleet.connect(flaky);
    clock.advance(2s);
    ASSERT_EQ(events.size(), 1u);
    if (std::get<2>(events[0]) == ConnectionState::Disconnected) {
      ++failures;
    } else {
      fleet.disconnect(flaky);
      // Gives the disconnect time to finish, so the next attempt does not start on a link that is
      // still up.
      clock.advance(1s);
    }
  }
  EXPECT_GT(failures, 2);
  EXPECT_LT(failures, 25);
}

TEST_F(FleetTest, WanderingDeviceSwitchesItselfOffAndComesBack) {
  const QString hall = "C4:7F:51:0A:12:06";
  fleet.startScan();
  fleet.connect(hall);
  clock.advance(2s);
  ASSERT_EQ(std::get<2>(events.back()), ConnectionState::Connected);
  // Stops after the first 1 s step that ends with the link down, so the clock is at most 1 s past
  // the drop. With the 2 s above, the loop gives up at 72 s.
  for (int s = 0; s < 70 && std::get<2>(events.back()) == ConnectionState::Connected; ++s) clock.advance(1s);
  ASSERT_EQ(std::get<2>(events.back()), ConnectionState::Disconnected) << "it dropped its link within a minute";
  const platform::TimePoint dropped = std::get<0>(events.back());
  // Captures by reference, so each call counts the list as it is then. An advert at the very
  // moment of the drop is left out.
  const auto heardAfterDrop = [&] {
    return std::count_if(adverts.begin(), adverts.end(), [&](const auto& a) {
      return a.first > dropped && a.second.value("deviceId").toString() == hall;
    });
  };
  // Goes to exactly 14 s after the drop, wherever in its step the drop fell: for a drop at 30.4 s
  // the loop ends at 31 s and 13.4 s remain.
  clock.advance(std::chrono::duration_cast<std::chrono::microseconds>(dropped + 14s - clock.now()));
  EXPECT_EQ(heardAfterDrop(), 0) << "silent while off";
  // Reaches 26 s after the drop: the longest absence of 25 s plus one longest advertising gap of 1
  // s.
  clock.advance(12s);
  EXPECT_GT(heardAfterDrop(), 0) << "back after 15 to 25 s";
}

TEST_F(FleetTest, RefusedRequestsDoNothingAndSayWhy) {
  fleet.setFailing(SimulatedFleet::Request::Connect, true);
  fleet.setFailing(SimulatedFleet::Request::StartScan, true);
  fleet.startScan();
  fleet.connect(a1);
  // Leaves time for a delayed event. A refused connect gives none, while an attempt on a device
  // that is off ends in Disconnected.
  clock.advance(5s);
  EXPECT_TRUE(adverts.empty());
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(console.lines(), QStringList({"Simulated Kavrel fleet: start scanning refused",
                                          "Simulated Kavrel fleet: connect C4:7F:51:0A:12:01 refused"}));
}

TEST(FleetSizing, GeneratedFleetAndIntervalCanBeSet) {
  platform::VirtualClock clock;
  platform::ScopedClock installed(clock);
  SimulatedFleet::Options options;
  options.devices = SimulatedFleet::generatedFleet(500);
  options.minAdvertisingInterval = options.maxAdvertisingInterval = 100ms;
  SimulatedFleet fleet(options);
  int results = 0;
  auto subscription = fleet.scanResults().listen([&](const QVariant&) { ++results; });
  ConsoleCapture console;
  fleet.startScan();
  clock.advance(10s);
  // With both limits at 100 ms the gap is fixed: 10 s gives 100 adverts a device, 50000 in all.
  // The margin of 2500 is five per device.
  EXPECT_NEAR(results, 500 * 100, 500 * 5);
}

}  // namespace
