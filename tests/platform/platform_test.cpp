/*
 * Checks the parts that carry time, events, errors and text below the application: timers and
 * coroutine waits, escaping exceptions, Signal and the scan feed, the choice of BLE service, and
 * the escaping of control characters. Tests that need time or output share a fixture with an
 * installed virtual clock and a console capture. Work queued on that clock runs inside
 * clock.advance, in order of due time. An exception that escapes such work is expected as one
 * console line, with the work after it still done.
 */
#include <QCoreApplication>
#include <QEvent>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "ConsoleCapture.h"
#include "FakeBleCentral.h"
#include "VirtualClock.h"
#include "framework/core/ZelDateUtil.h"
#include "platform/ble/BleServiceChoice.h"
#include "platform/errors/FireAndForget.h"
#include "platform/errors/GuardedApplication.h"
#include "platform/events/Signal.h"
#include "platform/text/RadioText.h"

using namespace std::chrono_literals;
using platform::ConnectionState;

namespace {

// The order of members matters: the clock is made before it is installed, and on destruction it is
// uninstalled before it goes.
class PlatformTest : public ::testing::Test {
 protected:
  platform::VirtualClock clock;
  platform::ScopedClock installed{clock};
  ConsoleCapture console;
};

// The label is copied into the coroutine, but the trace is held by reference and must live until
// the wait has ended.
platform::FireAndForget waitThen(int ms, QStringList& trace, QString label) {
  co_await ZelDateUtil::delay(ms);
  trace << label;
}

platform::FireAndForget waitThenThrow(int ms, std::string text) {
  co_await ZelDateUtil::delay(ms);
  throw std::runtime_error(text);
}

TEST_F(PlatformTest, DelayResumesInOrderOfDueTimeAndLetsOtherEventsRunFirst) {
  QStringList trace;
  waitThen(3000, trace, "connect after 3000");
  waitThen(1000, trace, "first 1000");
  waitThen(1000, trace, "second 1000");
  clock.singleShot(2000ms, [&] { trace << "event at 2000"; });

  clock.advance(999ms);
  EXPECT_TRUE(trace.isEmpty());
  // 999 + 2000 = 2999 ms, one short of the longest wait. That wait was started first and still
  // comes last, while the two of 1000 ms keep the order in which they were started.
  clock.advance(2000ms);
  EXPECT_EQ(trace, QStringList({"first 1000", "second 1000", "event at 2000"}));
  clock.advance(1ms);
  EXPECT_EQ(trace.last(), "connect after 3000");
}

TEST_F(PlatformTest, EachEscapingErrorPrintsOneLineAndTheLoopGoesOn) {
  FakeBleCentral ble;
  int later = 0;

  clock.singleShot(10ms, [] { throw std::runtime_error("timer failed"); });
  clock.singleShot(10ms, [&] { ++later; });

  ble.setConnectionHandler(
      [](const QString& id, ConnectionState) { throw std::runtime_error("handler " + id.toStdString()); });
  // Started before the failing write but due at 20 ms, so its line comes last, in the second
  // advance.
  waitThenThrow(20, "coroutine failed");
  ble.setFailing(FakeBleCentral::Kind::Write, true);
  ble.writeWithResponse("dev", "svc", "chr", "x");
  EXPECT_TRUE(console.lines().isEmpty()) << "a failing request reports later, not at once";

  clock.advance(10ms);
  ble.connectionEvent("A", ConnectionState::Connected);
  clock.advance(10ms);

  EXPECT_EQ(console.lines(), QStringList({"write dev failed", "timer failed", "handler A", "coroutine failed"}));
  // The counting timer was due at the same moment as the throwing one and was set after it, so a
  // count of 1 shows that the exception did not stop the rest of that advance.
  EXPECT_EQ(later, 1);
}

// A Qt event handler that no guarded scope wraps: the application object is
// the last net, and the events after it are delivered.
TEST(GuardedApplication, ErrorEscapingAQtEventHandlerIsOneLineAndTheLoopGoesOn) {
  ASSERT_NE(dynamic_cast<platform::GuardedApplication*>(QCoreApplication::instance()), nullptr)
      << "the tests run under the application's own object";
  ConsoleCapture console;
  class Throwing : public QObject {
   public:
    int seen = 0;
    bool event(QEvent* event) override {
      if (event->type() != QEvent::User) return QObject::event(event);
      // Throws on the first event only; the second then shows whether delivery went on.
      if (++seen == 1) throw std::runtime_error("handler failed");
      return true;
    }
  } receiver;
  QCoreApplication::postEvent(&receiver, new QEvent(QEvent::User));
  QCoreApplication::postEvent(&receiver, new QEvent(QEvent::User));
  // Delivers both events here and now, without a running event loop, and still through the
  // application object, whose guard is what the test is about.
  QCoreApplication::sendPostedEvents(&receiver, QEvent::User);
  EXPECT_EQ(console.lines(), QStringList{"handler failed"});
  EXPECT_EQ(receiver.seen, 2);
}

TEST_F(PlatformTest, ErrorOnTheScanFeedIsPrintedAndListenersStay) {
  FakeBleCentral ble;
  int results = 0;
  auto subscription = ble.scanResults().listen([&](const QVariant&) { ++results; });
  ble.scanError("adapter hiccup");
  ble.advertise("Kavrel", "A");
  EXPECT_EQ(console.lines(), QStringList({"adapter hiccup"}));
  EXPECT_EQ(results, 1);
}

TEST_F(PlatformTest, SignalSurvivesListenersThatFailOrLeaveAndSubscriptionsThatOutliveIt) {
  QStringList trace;
  // Declared outside the block so that it outlives the signal, which ends with the block.
  platform::Signal<int>::Subscription late;
  {
    platform::Signal<int> signal;
    // Declared ahead of the first listener, whose lambda captures it by reference, and filled only
    // afterwards.
    platform::Signal<int>::Subscription second;
    auto first = signal.listen([&](int n) {
      trace << QString("first %1").arg(n);
      second.cancel();  // a listener may end another's listening while the signal runs
    });
    second = signal.listen([&](int n) { trace << QString("second %1").arg(n); });
    auto failing = signal.listen([](int) { throw std::runtime_error("listener failed"); });
    late = signal.listen([&](int n) { trace << QString("last %1").arg(n); });

    // The first listener cancels the second before its turn, so "second 1" must not appear even in
    // the round already under way. The third throws, and the last still runs.
    signal.notify(1);
    EXPECT_EQ(trace, QStringList({"first 1", "last 1"}));
    EXPECT_EQ(console.lines(), QStringList({"listener failed"})) << "the others still ran";
  }
  late.cancel();  // its signal is gone: nothing to do, nothing to crash
}

TEST_F(PlatformTest, RadioIsTheServiceUnlessTheFleetIsAskedFor) {
  struct Case {
    const char* setting;
    const char* titleNote;
  };
  // A null setting stands for an unset variable. The word "fleet" is no known setting and gives
  // the same title as none at all.
  const Case cases[] = {{nullptr, ""}, {"radio", ""}, {"simulated", "simulated fleet"}, {"fleet", ""}};
  // The variable belongs to the whole process, so its value is kept here and put back at the end
  // for the tests that follow.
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
  // The service was chosen five times by now, twice as the simulated one, and opened once. A
  // single line shows that opening prints it and choosing does not.
  EXPECT_EQ(console.lines().size(), 1);
  EXPECT_TRUE(console.lines().value(0).startsWith("BLE service: simulated Kavrel fleet of 11 devices"));
  if (saved.isNull()) {
    qunsetenv("KAVREL_BLE");
  } else {
    qputenv("KAVREL_BLE", saved);
  }
}

TEST_F(PlatformTest, PeriodicTimerTicksOncePerPeriodUntilCancelled) {
  int ticks = 0;
  platform::TimerHandle timer = clock.periodic(1000ms, [&] { ++ticks; });
  clock.advance(999ms);
  EXPECT_EQ(ticks, 0);
  // 999 + 2001 = 3000 ms, so one advance makes up three periods and must tick three times.
  clock.advance(2001ms);
  EXPECT_EQ(ticks, 3);
  timer.cancel();
  clock.advance(5000ms);
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(timer.isActive());
}

TEST(VirtualClockLifetime, DroppedWaitReleasesWhatTheWaiterHolds) {
  auto record = std::make_shared<int>(7);
  // Watches the record without owning it. Once record is moved into the coroutine below, the
  // coroutine's parameter is the sole owner.
  std::weak_ptr<int> watch = record;
  platform::TimerHandle survivor;
  {
    platform::VirtualClock clock;
    platform::ScopedClock installed(clock);
    // The record is a parameter and not a capture: parameters are moved into the coroutine's
    // frame, while a capture would sit in the lambda object, which is gone at the end of this
    // statement.
    [](std::shared_ptr<int> held) -> platform::FireAndForget {
      co_await ZelDateUtil::delay(3000);
      ++*held;
    }(std::move(record));
    survivor = clock.periodic(1000ms, [] {});
  }
  // The clock was never advanced, so the wait was dropped with it. The record can only be released
  // if the suspended coroutine's frame was destroyed too.
  EXPECT_TRUE(watch.expired());
  survivor.cancel();  // safe once its clock is gone
}

TEST(Console, ControlCharactersAreEscapedSoOneEventStaysOneLine) {
  ConsoleCapture console;
  platform::logLine(QStringLiteral("* request connect : evil\n##### connect all end #####\r\x1b[31m\t\x7f"));
  ASSERT_EQ(console.lines().size(), 1);
  EXPECT_EQ(console.lines()[0], "* request connect : evil\\n##### connect all end #####\\r\\x1b[31m\\t\\x7f");
  // Hangul and markup pass unchanged: this function escapes controls and is no HTML escaping.
  EXPECT_EQ(platform::escapeControl("Kavrel 한글 <b>x</b>"), "Kavrel 한글 <b>x</b>");
}

TEST(Console, SeparatorsAndDirectionControlsAreEscapedOnTheConsoleAndOnlyBreaksOnScreen) {
  struct Case {
    const char16_t* raw;
    const char* console;
    // Null means that escapeLineBreaks must leave the text as it is.
    const char* screen;
  };
  const Case cases[] = {
      {u"a\u0085b", "a\\x85b", "a\\x85b"},  // NEL
      {u"a\u009bb", "a\\x9bb", "a\\x9bb"},  // C1 control sequence introducer
      {u"a\u2028b\u2029c", "a\\u2028b\\u2029c", "a\\u2028b\\u2029c"},
      {u"Kavrel \u202eA1, X", "Kavrel \\u202eA1, X", nullptr},
      {u"\u202a\u202b\u202c\u202d", "\\u202a\\u202b\\u202c\\u202d", nullptr},
      {u"\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069", nullptr},
      {u"\u200e\u200f\u061c", "\\u200e\\u200f\\u061c", nullptr},
      {u"é ü ß 한 \u00a0", "é ü ß 한 \u00a0", nullptr},  // printable, above the controls
  };
  for (const Case& c : cases) {
    const QString raw = QString::fromUtf16(c.raw);
    EXPECT_EQ(platform::escapeControl(raw), QString::fromUtf8(c.console)) << c.console;
    // Direction controls such as U+202E are escaped for the console only, while NEL, the C1
    // control and the two Unicode separators are escaped by both functions.
    EXPECT_EQ(platform::escapeLineBreaks(raw), c.screen ? QString::fromUtf8(c.screen) : raw) << c.console;
  }
}

}  // namespace
