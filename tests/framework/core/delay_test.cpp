// ZelDateUtil::delay: waits that give the event loop back.
#include "PlatformFixture.h"

using namespace std::chrono_literals;
using platform::ConnectionState;

namespace {

// `trace` is a reference and must outlive the wait; `label` is taken by value, so the suspended
// coroutine keeps its own copy.
platform::FireAndForget waitThen(int ms, QStringList& trace, QString label) {
  co_await ZelDateUtil::delay(ms);
  trace << label;
}

TEST_F(PlatformTest, DelayResumesInOrderOfDueTimeAndLetsOtherEventsRunFirst) {
  QStringList trace;
  waitThen(3000, trace, "connect after 3000");
  waitThen(1000, trace, "first 1000");
  waitThen(1000, trace, "second 1000");
  clock.singleShot(2000ms, [&] { trace << "event at 2000"; });

  clock.advance(999ms);
  EXPECT_TRUE(trace.isEmpty());
  // 999 + 2000 = 2999 ms: past both 1000 ms waits and the 2000 ms event, one short of the last
  // wait.
  clock.advance(2000ms);
  EXPECT_EQ(trace, QStringList({"first 1000", "second 1000", "event at 2000"}));
  clock.advance(1ms);
  EXPECT_EQ(trace.last(), "connect after 3000");
}

}  // namespace
