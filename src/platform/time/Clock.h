#pragma once

#include <chrono>
#include <functional>
#include <memory>

// Time for the application: a monotonic clock, one-shot waits and
// cancellable periodic timers, all delivering on the event loop.
//
// Notes for implementers:
// - `now` is monotonic: elapsed times must not jump when the computer's clock
//   is changed.
// - Callbacks run on the event loop inside `platform::guarded`; an error in
//   one ends that callback only.
// - A callback that is dropped without running (its clock is destroyed at
//   shutdown) is destroyed, so whatever it holds is released.
namespace platform {

using TimePoint = std::chrono::steady_clock::time_point;
using Callback = std::function<void()>;

// Handle of a periodic timer. Cancelling is idempotent and safe after the
// clock that runs the timer is gone.
class TimerHandle {
 public:
  struct State {
    bool cancelled = false;
    std::function<void()> onCancel;
  };

  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void cancel();
  bool isActive() const { return state_ && !state_->cancelled; }

 private:
  std::shared_ptr<State> state_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual void singleShot(std::chrono::milliseconds delay, Callback callback) = 0;
  // The first tick comes one period after the start.
  virtual TimerHandle periodic(std::chrono::milliseconds period, Callback tick) = 0;
};

// The application-wide clock, installed by `main`.
Clock& clock();
void setClock(Clock* clock);
Clock* installedClock();

// Whole milliseconds from `earlier` to `later`, the fraction dropped toward zero.
long long elapsedMs(TimePoint earlier, TimePoint later);

}  // namespace platform
