#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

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
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

// One wait that can be started again or stopped: its callback runs once, when
// it expires, unless stopped, started anew or destroyed before.
class Deadline {
 public:
  explicit Deadline(Clock& clock) : clock_(&clock) {}
  ~Deadline() { stop(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void start(std::chrono::milliseconds after, Callback onExpiry);
  // Bumping the generation is what makes a started wait stale.
  void stop() { ++*generation_; }

 private:
  Clock* clock_;
  std::shared_ptr<std::uint64_t> generation_ = std::make_shared<std::uint64_t>(0);
};

}  // namespace platform
