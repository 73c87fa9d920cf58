// Many random events against the device model, in virtual time, with a share
// of the BLE requests failing; the model's invariants are checked after every
// event.
#include <gtest/gtest.h>

#include <random>

#include "ModelEvents.h"

namespace {

class EventStorm : public ::testing::TestWithParam<unsigned> {};

TEST_P(EventStorm, InvariantsHoldAfterEveryEvent) {
  platform::VirtualClock clock;
  platform::ScopedClock installed(clock);
  ConsoleCapture console;
  auto ble = std::make_shared<FakeBleCentral>();
  DeviceModel model(ble);
  std::mt19937 random(GetParam());
  auto choose = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  ble->setFailWhen([&](FakeBleCentral::Kind) { return choose(100) < 5; });
  ModelEventDriver driver(model, *ble, clock, console, choose, 200);

  for (int event = 0; event < 100000; ++event) {
    const std::optional<std::string> broken = driver.step();
    ASSERT_FALSE(broken.has_value()) << *broken;
    if (console.lines().size() > 10000) console.clear();
  }

  const std::optional<std::string> broken = driver.settle(std::chrono::minutes(5));  // every wait runs out
  EXPECT_FALSE(broken.has_value()) << *broken;
  EXPECT_GT(ble->failuresScheduled(), 500) << "a share of the requests failed";
  EXPECT_EQ(driver.failureLines(), ble->failuresScheduled()) << "one line for each failed request";
  EXPECT_GT(model.scanDevices().size(), 100u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, EventStorm, ::testing::Values(1u, 7u, 2026u));

}  // namespace

namespace {

// The driver's invariants accept only the lines of the catalogue
// (tests/support/console_lines.txt), read from it.
TEST(ConsoleLineCatalogue, AcceptsTheModelsLinesAndNothingElse) {
  for (const char* line :
       {"* request connect : Kavrel A", "##### connect all end #####", "##### disconnected event :  #####",
        "* startPowerOffTimer : Kavrel A, time(5001 > 5000)", "write AA:BB failed"}) {
    EXPECT_TRUE(ModelEventDriver::isKnownLine(QString::fromUtf8(line))) << line;
  }
  for (const char* line : {"##### connect all end ##### and more", "* startPowerOffTimer : Kavrel A, time(4999)",
                           "Bluetooth: scanning started on hci0", ""}) {
    EXPECT_FALSE(ModelEventDriver::isKnownLine(QString::fromUtf8(line))) << line;
  }
}

}  // namespace
