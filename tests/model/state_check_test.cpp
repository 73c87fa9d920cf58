/*
 * Tests the check that marks silent devices as switched off. Switching it on asks the radio to
 * scan and starts a tick every second; each tick compares the time since a device was last heard
 * with a limit of 5000 ms. Only devices of the connection list that are present, idle and
 * time-stamped can be switched off. Since silence is noticed at a tick, the time printed is
 * usually longer than the limit, for example 6000 ms for a device heard at 0 s.
 */
#include "ModelFixture.h"

namespace {

class StateCheckTest : public ModelFixture {
 protected:
  // A present, idle device of the connection list, last heard now.
  ZelBleDevicePtr heardNow(const QString& name, const QString& id) {
    const auto record = added(name, id);
    // Adding alone leaves no time stamp, and a device without one is never switched off by the
    // ticks.
    ble->advertise(name, id);  // presence update: time-stamps the connection record
    return record;
  }
};

TEST_F(StateCheckTest, SwitchingOnRequestsScanningSignalsTwiceAndTicksAfterOneSecond) {
  model.checkDeviceState(true);
  EXPECT_TRUE(model.isAutoStateCheck);
  EXPECT_EQ(changes, 2);
  ASSERT_EQ(ble->requests().size(), 1u);
  EXPECT_EQ(ble->requests()[0].kind, Kind::StartScan);

  const auto device = heardNow("Kavrel A", "A");
  advanceMs(5001);
  EXPECT_TRUE(device->isPowerOn) << "ticks at 1..5 s see at most 5000 ms of silence";
  advanceMs(999);
  EXPECT_FALSE(device->isPowerOn) << "the tick at 6 s sees 6000 ms";
}

TEST_F(StateCheckTest, SilenceIsCountedInWholeMillisecondsAndMustExceedTheLimit) {
  using std::chrono::microseconds;
  struct Case {
    microseconds silence;  // before the tick at 10 s
    bool switchedOff;
    const char* line;
  };
  const Case cases[] = {
      {microseconds(5000000), false, nullptr},
      {microseconds(5000900), false, nullptr},
      {microseconds(5001000), true, "* startPowerOffTimer : Kavrel A, time(5001 > 5000)"},
      {microseconds(5999000), true, "* startPowerOffTimer : Kavrel A, time(5999 > 5000)"},
  };
  for (const Case& c : cases) {
    platform::VirtualClock caseClock;
    // Each row needs its own clock and model, so that the ticks fall on whole seconds counted from
    // 0.
    platform::ScopedClock installed(caseClock);
    DeviceModel fresh(ble);
    int freshChanges = 0;
    auto token = fresh.addListener([&] { ++freshChanges; });
    ble->advertise("Kavrel A", "A");
    fresh.addConnectDevice(fresh.scanDevices()[0]);
    const auto device = fresh.connectDevices()[0];
    fresh.checkDeviceState(true);

    // The device is heard 1 microsecond before the row's silence starts, so the gap at the tick is
    // c.silence plus 1, which changes no whole millisecond. In the longest row the tick at 9 s
    // sees 4999 ms, so it is the one at 10 s that switches the device off.
    caseClock.advance(std::chrono::seconds(10) - c.silence - microseconds(1));
    ble->advertise("Kavrel A", "A");
    caseClock.advance(microseconds(1));
    ASSERT_EQ(device->bleReceiveTime, caseClock.now() - microseconds(1));
    console.clear();
    freshChanges = 0;

    caseClock.advance(c.silence);  // lands exactly on the tick at 10 s

    EXPECT_EQ(!device->isPowerOn, c.switchedOff) << c.silence.count();
    if (c.switchedOff) {
      EXPECT_EQ(console.lines(), QStringList({c.line})) << c.silence.count() << console.lines().join("|").toStdString();
      EXPECT_FALSE(device->isConnected);
      EXPECT_FALSE(device->bleReceiveTime.has_value());
      EXPECT_EQ(freshChanges, 1);
    } else {
      EXPECT_TRUE(console.lines().isEmpty());
      EXPECT_EQ(freshChanges, 0);
    }
    fresh.checkDeviceState(false);
  }
}

TEST_F(StateCheckTest, OnlyPresentIdleDevicesWithATimeStampAreSwitchedOff) {
  const auto idle = heardNow("Kavrel idle", "idle");
  const auto neverHeard = added("Kavrel new", "new");
  const auto connecting = heardNow("Kavrel connecting", "c1");
  // Set after heardNow(), so the time stamp is already there and the flag alone keeps the device
  // on.
  connecting->isConnectRequest = true;
  const auto disconnecting = heardNow("Kavrel disconnecting", "c2");
  disconnecting->isDisconnectRequest = true;
  const auto linked = heardNow("Kavrel linked", "c3");
  linked->isConnected = true;
  const auto scanOnly = scanned("Kavrel scan", "s");
  model.checkDeviceState(true);

  advanceMs(60000);

  EXPECT_FALSE(idle->isPowerOn);
  for (const auto& kept : {neverHeard, connecting, disconnecting, linked, scanOnly}) {
    // The scanned device was never added and so was never marked present; the other four must have
    // kept their mark.
    EXPECT_EQ(kept->isPowerOn, kept != scanOnly) << kept->name.toStdString();
  }
  EXPECT_TRUE(linked->isConnected);
  EXPECT_EQ(console.lines(), QStringList({"* startPowerOffTimer : Kavrel idle, time(6000 > 5000)"}))
      << "one line for the device, none at later ticks";
}

TEST_F(StateCheckTest, DevicesSilentTogetherGoOffAtOneTickInListOrder) {
  model.checkDeviceState(true);
  const auto b = heardNow("Kavrel B", "B");
  const auto a = heardNow("Kavrel A", "A");
  changes = 0;
  advanceMs(6000);
  // The lines follow the order of the list, B before A, and not the names.
  EXPECT_EQ(console.lines(), QStringList({"* startPowerOffTimer : Kavrel B, time(6000 > 5000)",
                                          "* startPowerOffTimer : Kavrel A, time(6000 > 5000)"}));
  EXPECT_EQ(changes, 2);
}

TEST_F(StateCheckTest, SwitchingOnAgainReplacesTheTimerWithAFreshPeriod) {
  model.checkDeviceState(true);
  advanceMs(300);
  model.checkDeviceState(true);  // ticks now at 1.3, 2.3, ... s
  EXPECT_EQ(ble->requestsOf(Kind::StartScan).size(), 2u);
  advanceMs(100);
  // Of the new ticks, the one at 5.3 s sees 4900 ms and the one at 6.3 s sees 5900 ms, which is
  // the value printed.
  const auto device = heardNow("Kavrel A", "A");  // heard at 0.4 s

  advanceMs(6500);
  // The old timer would have switched it off at 6.0 s with 5600 ms.
  EXPECT_EQ(console.lines(), QStringList({"* startPowerOffTimer : Kavrel A, time(5900 > 5000)"}));
}

TEST_F(StateCheckTest, SwitchingOffStopsTheTicksAtOnceAndKeepsEveryRecord) {
  model.checkDeviceState(true);
  const auto device = heardNow("Kavrel A", "A");
  advanceMs(4500);
  changes = 0;
  // The device has been silent for 4.5 s, so a tick left running would switch it off at 6 s.
  model.checkDeviceState(false);
  EXPECT_FALSE(model.isAutoStateCheck);
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(ble->requests().back().kind, Kind::StopScan);

  advanceMs(60000);
  EXPECT_TRUE(device->isPowerOn) << "a silent device stays present while the check is off";
  EXPECT_TRUE(console.lines().isEmpty());

  model.checkDeviceState(false);
  EXPECT_EQ(ble->requestsOf(Kind::StopScan).size(), 2u) << "switching off twice asks twice";
}

TEST_F(StateCheckTest, RefusedScanRequestIsPrintedAndTheCheckStaysOn) {
  ble->setFailing(Kind::StartScan, true);
  model.checkDeviceState(true);
  advanceMs(0);
  EXPECT_EQ(console.lines(), QStringList({"start scanning failed"}));
  EXPECT_TRUE(model.isAutoStateCheck);
  const auto device = heardNow("Kavrel A", "A");
  advanceMs(6000);
  // The ticks depend on the clock and not on the radio's answer, so a refused scan does not stop
  // them.
  EXPECT_FALSE(device->isPowerOn) << "the timer runs all the same";
}

}  // namespace

namespace {

TEST_F(StateCheckTest, NameIsLoggedAsItIsEvenWithPlaceholders) {
  model.checkDeviceState(true);
  // If the line were built with chained QString::arg() calls, a %1 inside the inserted name would
  // be taken as the place for a later value. The name must come out unchanged.
  heardNow("Kavrel %2 %1", "A");
  advanceMs(6000);
  EXPECT_EQ(console.lines(), QStringList({"* startPowerOffTimer : Kavrel %2 %1, time(6000 > 5000)"}));
}

}  // namespace
