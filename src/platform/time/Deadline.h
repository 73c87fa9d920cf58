#pragma once

#include <chrono>

#include "platform/events/Lifetime.h"
#include "platform/time/Clock.h"

namespace platform {

// Waits on a clock that end with their owner: none of their callbacks runs
// once the owner (and so this) is gone. For services whose requests outlive
// a single event.
class Timers {
 public:
  explicit Timers(Clock& clock) : clock_(&clock) {}
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  void after(std::chrono::milliseconds delay, Callback callback);
  // In a later event, never inside the caller.
  void soon(Callback callback) { after(std::chrono::milliseconds(0), std::move(callback)); }
  Clock& clock() const { return *clock_; }

 private:
  Clock* clock_;
  Lifetime lifetime_;
};

// One wait that can be started again or stopped: its callback runs once, when
// it expires, unless stopped, started anew or destroyed before.
class Deadline {
 public:
  explicit Deadline(Clock& clock) : clock_(&clock) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void start(std::chrono::milliseconds after, Callback onExpiry);
  // A new lifetime is what makes a started wait stale.
  void stop() { current_.renew(); }

 private:
  Clock* clock_;
  Lifetime current_;
};

}  // namespace platform
