/*
 * Keeps the pointer to the installed clock, which it doesn't own, and carries out the cancelling
 * of timer handles.
 */
#include "platform/time/Clock.h"

#include <stdexcept>

namespace platform {
namespace {
Clock* current = nullptr;
}

void TimerHandle::cancel() {
  if (!state_ || state_->cancelled) return;
  // Set before the hook runs, so a cancel() made from inside the hook returns at once.
  state_->cancelled = true;
  if (auto onCancel = std::move(state_->onCancel)) onCancel();
}

Clock& clock() {
  if (!current) throw std::logic_error("No clock installed");
  return *current;
}

void setClock(Clock* next) { current = next; }

Clock* installedClock() { return current; }

long long elapsedMs(TimePoint earlier, TimePoint later) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(later - earlier).count();
}

}  // namespace platform
