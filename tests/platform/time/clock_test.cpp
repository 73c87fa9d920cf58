// The clock's periodic timers and one-shot waits.
#include "PlatformFixture.h"

using namespace std::chrono_literals;
using platform::ConnectionState;

namespace {

TEST_F(PlatformTest, PeriodicTimerTicksOncePerPeriodUntilCancelled) {
  int ticks = 0;
  platform::TimerHandle timer = clock.periodic(1000ms, [&] { ++ticks; });
  clock.advance(999ms);
  EXPECT_EQ(ticks, 0);
  // The time is now 999 + 2001 = 3000 ms, so ticks fell due at 1000, 2000 and 3000; the last shows
  // that a tick due exactly at the end runs.
  clock.advance(2001ms);
  EXPECT_EQ(ticks, 3);
  timer.cancel();
  clock.advance(5000ms);
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(timer.isActive());
}

TEST(VirtualClockLifetime, DroppedWaitReleasesWhatTheWaiterHolds) {
  auto record = std::make_shared<int>(7);
  std::weak_ptr<int> watch = record;
  platform::TimerHandle survivor;
  {
    platform::VirtualClock clock;
    platform::ScopedClock installed(clock);
    // The pointer is a parameter, not a capture, because the coroutine frame keeps its parameters
    // after the lambda object is gone.
    [](std::shared_ptr<int> held) -> platform::FireAndForget {
      co_await ZelDateUtil::delay(3000);
      ++*held;
    }(std::move(record));
    survivor = clock.periodic(1000ms, [] {});
  }
  // Time was not advanced, so the wait cannot have finished: only destroying the suspended
  // coroutine frees the record.
  EXPECT_TRUE(watch.expired());
  survivor.cancel();  // safe once its clock is gone
}

}  // namespace
