// The choice of BLE central service at start.
#include "PlatformFixture.h"

using namespace std::chrono_literals;
using platform::ConnectionState;

namespace {

TEST_F(PlatformTest, RadioIsTheServiceUnlessTheFleetIsAskedFor) {
  struct Case {
    const char* setting;
    const char* titleNote;
  };
  const Case cases[] = {{nullptr, ""}, {"radio", ""}, {"simulated", "simulated fleet"}, {"fleet", ""}};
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

}  // namespace
