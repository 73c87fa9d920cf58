#pragma once

#include <QObject>

#include <functional>

#include "platform/time/Deadline.h"

// Turns any number of change signals into one redraw on the next frame, on
// the platform's clock (virtual time in tests).
class RedrawScheduler final : public QObject {
 public:
  static constexpr int frameMs = 16;

  RedrawScheduler(std::function<void()> redraw, QObject* parent);
  void schedule();
  int redrawCount() const { return redraws_; }

 private:
  // A frame still due when this goes is dropped with it.
  platform::Timers timers_;
  std::function<void()> redraw_;
  bool due_ = false;
  int redraws_ = 0;
};
