#include "platform/time/Deadline.h"

namespace platform {

void Timers::after(std::chrono::milliseconds delay, Callback callback) {
  clock_->singleShot(delay, [alive = std::weak_ptr<char>(alive_), callback = std::move(callback)] {
    if (!alive.expired()) callback();
  });
}

void Deadline::start(std::chrono::milliseconds after, Callback onExpiry) {
  const std::uint64_t generation = ++*generation_;
  clock_->singleShot(after,
                     [current = std::weak_ptr<std::uint64_t>(generation_), generation, onExpiry = std::move(onExpiry)] {
                       // Gone with its deadline, or stale after a stop or a new start.
                       const auto counter = current.lock();
                       if (counter && *counter == generation) onExpiry();
                     });
}

}  // namespace platform
