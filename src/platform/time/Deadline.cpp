#include "platform/time/Deadline.h"

#include <algorithm>

namespace platform {

void Timers::after(std::chrono::milliseconds delay, Callback callback) {
  clock_->singleShot(delay, [alive = std::weak_ptr<char>(alive_), callback = std::move(callback)] {
    if (!alive.expired()) callback();
  });
}

void Deadline::start(std::chrono::milliseconds after, Callback onExpiry) {
  const std::uint64_t generation = ++*generation_;
  due_ = clock_->now() + after;
  clock_->singleShot(
      after, [this, current = std::weak_ptr<std::uint64_t>(generation_), generation, onExpiry = std::move(onExpiry)] {
        // The counter lives as long as this deadline: while it is there, so is `this`.
        const auto counter = current.lock();
        if (!counter || *counter != generation) return;
        due_.reset();
        onExpiry();
      });
}

void Deadline::stop() {
  ++*generation_;
  due_.reset();
}

std::chrono::milliseconds Deadline::remaining() const {
  if (!due_) return std::chrono::milliseconds(0);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due_ - clock_->now());
  return std::max(left, std::chrono::milliseconds(1));
}

}  // namespace platform
