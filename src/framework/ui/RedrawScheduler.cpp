#include "framework/ui/RedrawScheduler.h"

#include "platform/errors/ErrorHandler.h"

RedrawScheduler::RedrawScheduler(std::function<void()> redraw, QObject* parent)
    : QObject(parent), redraw_(std::move(redraw)) {
  timer_.setSingleShot(true);
  timer_.setInterval(frameMs);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] {
    ++redraws_;
    platform::guarded(redraw_);
  });
}

void RedrawScheduler::schedule() {
  if (!timer_.isActive()) timer_.start();
}
