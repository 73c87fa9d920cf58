#pragma once

#include <QRandomGenerator>

#include "platform/time/QtClock.h"

// Real time, with every wait late by up to `lateMs`, as on a busy window
// thread; how late is drawn from `seed`.
class LateClock final : public platform::Clock {
 public:
  LateClock(quint32 seed, int lateMs) : random_(seed), lateMs_(lateMs) {}
  platform::TimePoint now() const override { return clock_.now(); }
  void singleShot(std::chrono::milliseconds delay, platform::Callback callback) override {
    clock_.singleShot(delay + std::chrono::milliseconds(random_.bounded(lateMs_ + 1)), std::move(callback));
  }
  platform::TimerHandle periodic(std::chrono::milliseconds period, platform::Callback tick) override {
    return clock_.periodic(period, std::move(tick));
  }

 private:
  mutable platform::QtClock clock_;
  QRandomGenerator random_;
  int lateMs_;
};
