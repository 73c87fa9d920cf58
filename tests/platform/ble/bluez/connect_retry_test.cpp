#include <gtest/gtest.h>

#include "platform/ble/bluez/ConnectRetry.h"

namespace {

using namespace std::chrono_literals;
using platform::bluez::mayPass;
using platform::bluez::RetryPolicy;

// bluetoothd's words as the service keeps them ("name: message").
TEST(ConnectRetry, OnlyEstablishmentFailuresAndAConnectUnderWayMayPass) {
  const std::vector<std::pair<const char*, bool>> cases{
      {"org.bluez.Error.Failed: le-connection-abort-by-local", true},
      {"org.bluez.Error.Failed: le-connection-abort-by-remote", true},
      {"org.bluez.Error.Failed: br-connection-canceled", true},
      {"org.bluez.Error.Failed: Software caused connection abort", true},
      {"the link went down while it was being set up", true},
      {"org.bluez.Error.InProgress: In Progress", true},
      {"org.bluez.Error.Failed: le-connection-concurrent-connection-limit", false},
      {"org.bluez.Error.Failed: le-connection-not-supported", false},
      {"org.bluez.Error.Failed: Input/output error", false},
      {"org.bluez.Error.NotReady: Resource Not Ready", false},
      {"org.freedesktop.DBus.Error.Disconnected: Not connected to D-Bus server", false},
      {"org.freedesktop.DBus.Error.AccessDenied: Rejected send message", false},
      {"org.freedesktop.DBus.Error.UnknownObject: Method \"Connect\" doesn't exist", false},
      {"no answer within 20 s", false},
      {"switched off", false},
      // The text must be bluetoothd's own, not merely contain its words.
      {"org.bluez.Error.NotPermitted: le-connection-abort-by-local", false},
  };
  for (const auto& [why, passes] : cases) EXPECT_EQ(mayPass(QString::fromUtf8(why)), passes) << why;
}

TEST(ConnectRetry, PausesDoubleWithinTheAttemptsAndTheDeadline) {
  const RetryPolicy policy{4, 500ms};
  const platform::TimePoint start{};
  const platform::TimePoint deadline = start + 20s;
  EXPECT_EQ(policy.pauseAfter(1, 0, start, deadline), 500ms);
  EXPECT_EQ(policy.pauseAfter(2, 1, start + 1s, deadline), 1000ms);
  EXPECT_EQ(policy.pauseAfter(3, 2, start + 3s, deadline), 2000ms);
  EXPECT_EQ(policy.pauseAfter(4, 3, start + 6s, deadline), std::nullopt) << "four attempts at most";
  EXPECT_EQ(policy.pauseAfter(1, 0, deadline - 400ms, deadline), std::nullopt) << "none that ends past the deadline";
}

}  // namespace
