#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

// Turns any number of change signals into one redraw on the next frame.
class RedrawScheduler final : public QObject {
 public:
  static constexpr int frameMs = 16;

  RedrawScheduler(std::function<void()> redraw, QObject* parent);
  void schedule();
  int redrawCount() const { return redraws_; }

 private:
  QTimer timer_;
  std::function<void()> redraw_;
  int redraws_ = 0;
};
