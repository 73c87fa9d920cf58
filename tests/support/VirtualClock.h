#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "platform/time/Clock.h"

namespace platform {

// Virtual time for tests and benchmarks: nothing happens until `advance`,
// which runs every wait and tick due by then in order of due time (ties in
// order of scheduling), each with `now` set to its own due time.
class VirtualClock final : public Clock {
 public:
  VirtualClock();
  ~VirtualClock() override;

  TimePoint now() const override { return now_; }
  void singleShot(std::chrono::milliseconds delay, Callback callback) override;
  TimerHandle periodic(std::chrono::milliseconds period, Callback tick) override;

  void advance(std::chrono::microseconds by);
  // Time passed since the clock was made.
  std::chrono::microseconds sinceStart() const;
  TimePoint start() const { return start_; }
  std::size_t pending() const { return queue_.size(); }

 private:
  void schedule(TimePoint due, Callback callback);

  TimePoint start_;
  TimePoint now_;
  std::uint64_t nextSeq_ = 0;
  std::map<std::pair<TimePoint, std::uint64_t>, Callback> queue_;
};

// Installs a clock for the lifetime of the guard and restores the previous one.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

}  // namespace platform
