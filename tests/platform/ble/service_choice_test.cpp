// The choice of BLE central service at start.
#include "PlatformFixture.h"

using namespace std::chrono_literals;
using platform::ConnectionState;

namespace {

// The setting is read from KAVREL_BLE at each call of chooseBleService(). A value it does not
// know, here "fleet", gives the same empty title note as "radio" or no setting at all.
TEST_F(PlatformTest, RadioIsTheServiceUnlessTheFleetIsAskedFor) {
  struct Case {
    const char* setting;
    const char* titleNote;
  };
  const Case cases[] = {{nullptr, ""}, {"radio", ""}, {"simulated", "simulated fleet"}, {"fleet", ""}};
  // Kept to put the caller's environment back at the end. A null array stands for a variable that
  // was not set, which is then unset again instead of being set to nothing.
  const QByteArray saved = qgetenv("KAVREL_BLE");
  for (const Case& c : cases) {
    if (c.setting) {
      qputenv("KAVREL_BLE", c.setting);
    } else {
      qunsetenv("KAVREL_BLE");
    }
    EXPECT_EQ(platform::chooseBleService().titleNote, QString::fromLatin1(c.titleNote))
        << (c.setting ? c.setting : "unset");
  }
  qputenv("KAVREL_BLE", "simulated");
  // The loop above looks at the choice alone; this is the one service opened here, and opening it
  // prints a single line.
  const auto fleet = platform::chooseBleService().open();
  ASSERT_TRUE(fleet);
  EXPECT_EQ(console.lines().size(), 1);
  EXPECT_TRUE(console.lines().value(0).startsWith("BLE service: simulated Kavrel fleet of 11 devices"));
  if (saved.isNull()) {
    qunsetenv("KAVREL_BLE");
  } else {
    qputenv("KAVREL_BLE", saved);
  }
}

// A value of the fleet's settings that means nothing is said, as a mistyped
// KAVREL_BLE is, and the default kept.
TEST_F(PlatformTest, AFleetSettingThatMeansNothingIsSaidAndTheDefaultKept) {
  struct Case {
    const char* name;
    const char* value;
    const char* said;  // empty: nothing but the service's line
    const char* fleet;
  };
  const Case cases[] = {
      {"KAVREL_FLEET_DEVICES", "3", "", "fleet of 3 devices"},
      {"KAVREL_FLEET_DEVICES", "abc",
       "BLE service: KAVREL_FLEET_DEVICES=abc is not a whole number above 0; using the default fleet",
       "fleet of 11 devices"},
      {"KAVREL_FLEET_DEVICES", "0",
       "BLE service: KAVREL_FLEET_DEVICES=0 is not a whole number above 0; using the default fleet",
       "fleet of 11 devices"},
      {"KAVREL_FLEET_INTERVAL_MS", "-5",
       "BLE service: KAVREL_FLEET_INTERVAL_MS=-5 is not a whole number above 0; using the devices' own intervals",
       "fleet of 11 devices"},
      {"KAVREL_FLEET", "hostle", "BLE service: KAVREL_FLEET=hostle is not \"hostile\"; using the default fleet",
       "fleet of 11 devices"},
  };
  qputenv("KAVREL_BLE", "simulated");
  for (const Case& c : cases) {
    qputenv(c.name, c.value);
    console.clear();
    ASSERT_TRUE(platform::chooseBleService().open());
    // Two filters leave the complaints: lines that name a fleet setting and contain " is not ".
    // With none, join() gives an empty string, which matches the empty `said` of the valid case; a
    // second complaint would add a "|" and fail.
    const QStringList said = console.lines().filter("KAVREL_FLEET");
    EXPECT_EQ(said.filter(" is not ").join('|'), QString::fromUtf8(c.said)) << c.name << "=" << c.value;
    // The service's own line comes last, after any complaint, and shows the fleet really used: 3
    // devices for "3", 11 for "abc".
    EXPECT_TRUE(console.lines().last().contains(QString::fromUtf8(c.fleet))) << console.lines().join('|').toStdString();
    // Unset before the next case, so that each is judged with one setting alone.
    qunsetenv(c.name);
  }
  qunsetenv("KAVREL_BLE");
}

}  // namespace
