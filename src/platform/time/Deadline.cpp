/*
 * Hands callbacks to the clock wrapped in a lifetime guard; a restart renews the lifetime first,
 * making the earlier wait stale.
 */
#include "platform/time/Deadline.h"

namespace platform {

void Timers::after(std::chrono::milliseconds delay, Callback callback) {
  clock_->singleShot(delay, lifetime_.guard(std::move(callback)));
}

void Deadline::start(std::chrono::milliseconds after, Callback onExpiry) {
  current_.renew();
  clock_->singleShot(after, current_.guard(std::move(onExpiry)));
}

}  // namespace platform
