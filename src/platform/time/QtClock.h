#pragma once

#include <QObject>

#include "platform/time/Clock.h"

namespace platform {

// The real clock, over QTimer. Timers are children of this object, so the
// callbacks they hold are released when the clock goes away.
class QtClock final : public QObject, public Clock {
 public:
  explicit QtClock(QObject* parent = nullptr) : QObject(parent) {}
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void singleShot(std::chrono::milliseconds delay, Callback callback) override;
  TimerHandle periodic(std::chrono::milliseconds period, Callback tick) override;
};

}  // namespace platform
