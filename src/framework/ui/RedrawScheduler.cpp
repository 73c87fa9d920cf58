/*
 * Merges a burst of schedule() calls into one guarded redraw, 16 ms after the first.
 */
#include "framework/ui/RedrawScheduler.h"

#include "platform/errors/ErrorHandler.h"

RedrawScheduler::RedrawScheduler(std::function<void()> redraw, QObject* parent)
    : QObject(parent), timers_(platform::clock()), redraw_(std::move(redraw)) {}

void RedrawScheduler::schedule() {
  if (due_) return;
  due_ = true;
  timers_.after(std::chrono::milliseconds(frameMs), [this] {
    // Cleared first, so a schedule() made during the redraw books another frame.
    due_ = false;
    ++redraws_;
    platform::guarded(redraw_);
  });
}
