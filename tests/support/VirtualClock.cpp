/*
 * Callbacks wait in a map keyed by due time and a running number, and advance takes them out one
 * by one. What a callback schedules is run in the same advance if it falls due by the target.
 * ScopedClock puts a clock in place and must end before that clock does.
 */
#include "VirtualClock.h"

#include "platform/errors/ErrorHandler.h"

namespace platform {

VirtualClock::VirtualClock()
    // Far from the epoch, so that no time stamp of a test is ever "zero".
    : start_(TimePoint(std::chrono::hours(24))), now_(start_) {}

VirtualClock::~VirtualClock() = default;

void VirtualClock::schedule(TimePoint due, Callback callback) {
  queue_.emplace(std::make_pair(due, nextSeq_++), std::move(callback));
}

void VirtualClock::singleShot(std::chrono::milliseconds delay, Callback callback) {
  schedule(now_ + delay, std::move(callback));
}

TimerHandle VirtualClock::periodic(std::chrono::milliseconds period, Callback tick) {
  auto state = std::make_shared<TimerHandle::State>();
  // The tick reschedules itself; a cancelled timer simply stops doing so.
  auto shared = std::make_shared<std::function<void(TimePoint)>>();
  *shared = [this, state, period, tick = std::move(tick), weak = std::weak_ptr(shared)](TimePoint due) {
    if (state->cancelled) return;
    auto self = weak.lock();
    // Queued before the tick runs, so a throwing tick does not end the series. The queued entry
    // owns the function, which holds itself only weakly; a strong pointer would keep it alive for
    // good.
    schedule(due + period, [self, next = due + period] { (*self)(next); });
    tick();
  };
  const TimePoint first = now_ + period;
  schedule(first, [shared, first] { (*shared)(first); });
  return TimerHandle(state);
}

void VirtualClock::advance(std::chrono::microseconds by) {
  const TimePoint target = now_ + by;
  while (!queue_.empty() && queue_.begin()->first.first <= target) {
    auto node = queue_.extract(queue_.begin());
    now_ = node.key().first;
    guarded(node.mapped());
  }
  now_ = target;
}

std::chrono::microseconds VirtualClock::sinceStart() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(now_ - start_);
}

ScopedClock::ScopedClock(Clock& clock) : previous_(installedClock()) { setClock(&clock); }

ScopedClock::~ScopedClock() { setClock(previous_); }

}  // namespace platform
