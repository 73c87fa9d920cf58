#pragma once

#include "platform/time/QtClock.h"

// Real time on Qt's timers, run `speed` times faster: the model's 3000 ms
// wait before a connect takes 3000 / speed ms, while the radio and the
// simulated bluetoothd keep their own pace. For runs over the radio.
class FastClock final : public platform::Clock {
 public:
  explicit FastClock(int speed) : speed_(speed), start_(std::chrono::steady_clock::now()) {}

  platform::TimePoint now() const override { return start_ + (std::chrono::steady_clock::now() - start_) * speed_; }
  void singleShot(std::chrono::milliseconds delay, platform::Callback callback) override {
    clock_.singleShot(delay / speed_, std::move(callback));
  }
  platform::TimerHandle periodic(std::chrono::milliseconds period, platform::Callback tick) override {
    return clock_.periodic(std::max(period / speed_, std::chrono::milliseconds(1)), std::move(tick));
  }

 private:
  platform::QtClock clock_;
  int speed_;
  platform::TimePoint start_;
};
