/*
 * Checks when a failed connect is tried again and how long the pause before it is. mayPass judges
 * a reason's text, RetryPolicy works out the pause, ConnectAttempts applies both over rounds of
 * adapters, and LinkLimits keeps the link count at which an adapter refused. Times are passed in
 * as arguments, so no test waits.
 */
#include <gtest/gtest.h>

#include "platform/ble/bluez/ConnectRetry.h"

namespace {

using namespace std::chrono_literals;
using platform::bluez::ConnectAttempts;
using platform::bluez::LinkLimits;
using platform::bluez::mayPass;
using platform::bluez::RetryPolicy;

// A reason that mayPass accepts, so where a test using it gets no pause, something other than the
// text decided.
const QString aborted = QStringLiteral("org.bluez.Error.Failed: le-connection-abort-by-local");

// bluetoothd's words as the service keeps them ("name: message").
TEST(ConnectRetry, OnlyEstablishmentFailuresAndAConnectUnderWayMayPass) {
  // The error name counts as well as the message: the same abort passes under
  // org.bluez.Error.Failed and not under NotPermitted.
  const std::vector<std::pair<const char*, bool>> cases{
      {"org.bluez.Error.Failed: le-connection-abort-by-local", true},
      {"org.bluez.Error.Failed: le-connection-abort-by-remote", true},
      {"org.bluez.Error.Failed: br-connection-canceled", true},
      {"org.bluez.Error.Failed: Software caused connection abort", true},
      {"the link went down while it was being set up", true},
      {"bluetoothd forgot the device as its connect failed", true},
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

// From 500 ms the pauses go to 1000 and 2000 ms. A fourth would be 4 s and end at 10 s, well
// before the 20 s deadline, so only the limit of four attempts rules it out. In the last check 400
// ms remain, too few for the first 500 ms pause.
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

// What refusals allow a next round: the adapter and its links held as it refused.
TEST(ConnectAttempts, ARefusalLastsWhenItCannotPassOrRepeatsAtALinkCount) {
  // Each pair is one round's refusal, and all of them come from the same adapter.
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, bool>> refusals;  // links held besides, known lasting
    QString why;
    bool pauses;  // after the last of them
  };
  // With 2 links held, the third refusal at that count is the one that lasts. Counts 1, 1, 2 still
  // allow a pause, since the last refusal is the first at 2. Refusals with no links held do not
  // add up this way.
  const std::vector<Case> cases{
      {"an abort with no links held, again and again", {{0, false}, {0, false}, {0, false}}, aborted, true},
      {"an abort holding links, twice", {{2, false}, {2, false}}, aborted, true},
      {"an abort holding links, a third time at that count", {{2, false}, {2, false}, {2, false}}, aborted, false},
      {"at a new count the tally starts again", {{1, false}, {1, false}, {2, false}}, aborted, true},
      {"known full or off", {{0, true}}, aborted, false},
      {"a reason that cannot pass",
       {{0, false}},
       QStringLiteral("org.bluez.Error.NotReady: Resource Not Ready"),
       false},
  };
  // A hundred attempts and a 1 ms first pause keep both limits out of reach, so a missing pause
  // can only come from the refusals.
  const RetryPolicy many{100, std::chrono::milliseconds(1)};
  const platform::TimePoint now{};
  for (const Case& c : cases) {
    ConnectAttempts attempts(many);
    std::optional<std::chrono::milliseconds> pause;
    for (const auto& [held, lasting] : c.refusals) {
      attempts.attempted();
      attempts.refused(QStringLiteral("hci0"), c.why, held, lasting);
      // Asked before nextRound, which drops the refusals that may pass. Each round overwrites the
      // value, so the check after the loop sees the last one.
      pause = attempts.pause(now, now + 20s);
      attempts.nextRound();
    }
    EXPECT_EQ(pause.has_value(), c.pauses) << c.name;
    // A lasting refusal stays in the round: that adapter is not tried again.
    EXPECT_EQ(attempts.refusals().empty(), c.pauses) << c.name;
  }
}

// Two adapters refuse in one round, one for good and one that may pass.
TEST(ConnectAttempts, OneAdapterThatMayPassIsEnoughForAPauseAndTheLineKeepsEachLastReason) {
  const RetryPolicy policy{4, 500ms};
  ConnectAttempts attempts(policy);
  const platform::TimePoint now{};
  attempts.attempted();
  attempts.refused(QStringLiteral("hci0"), QStringLiteral("switched off"), 0, true);
  attempts.attempted();
  attempts.refused(QStringLiteral("hci1"), aborted, 0, false);
  // Two attempts have been made but this is the first pause, so it is 500 ms and not 1000:
  // doubling goes by pauses, not by attempts.
  EXPECT_EQ(attempts.pause(now, now + 20s), 500ms);
  attempts.nextRound();
  ASSERT_EQ(attempts.refusals().size(), 1U);
  EXPECT_EQ(attempts.refusals().begin()->first, QStringLiteral("hci0"));
  // These are the third and fourth attempts. The limit of 4 counts across adapters and rounds, so
  // none is left although time remains.
  attempts.attempted();
  attempts.attempted();
  EXPECT_FALSE(attempts.mayAttempt());
  EXPECT_EQ(attempts.pause(now + 1s, now + 20s), std::nullopt);
  // nextRound dropped the refusal of hci1, yet its reason is still reported: last reasons outlive
  // the round.
  const QString line = attempts.lastWords();
  EXPECT_TRUE(line.contains(QStringLiteral("hci0: switched off")) && line.contains(QStringLiteral("hci1: ")) &&
              line.contains(aborted))
      << line.toStdString();
}

// refusedHolding returns true only once a second device is refused at the same count, while fullAt
// gives the count from the first such refusal on.
TEST(LinkLimits, AnAdapterIsFullWhereItRefusedAnotherDeviceAtTheSameCount) {
  LinkLimits limits;
  const QString hci0 = QStringLiteral("/org/bluez/hci0");
  EXPECT_FALSE(limits.refusedHolding(hci0, 0, QStringLiteral("A"))) << "no links held: not a limit";
  EXPECT_EQ(limits.fullAt(hci0), std::nullopt);
  EXPECT_FALSE(limits.refusedHolding(hci0, 2, QStringLiteral("A")));
  EXPECT_EQ(limits.fullAt(hci0), 2U);
  EXPECT_FALSE(limits.refusedHolding(hci0, 2, QStringLiteral("A"))) << "the same device again says nothing more";
  EXPECT_TRUE(limits.refusedHolding(hci0, 2, QStringLiteral("B")));
  // The 2 links confirmed by A and B do not carry over to 3, where C is the first to be refused.
  EXPECT_FALSE(limits.refusedHolding(hci0, 3, QStringLiteral("C"))) << "a new count is a new question";
  limits.forget(hci0);
  EXPECT_EQ(limits.fullAt(hci0), std::nullopt);
}

}  // namespace
