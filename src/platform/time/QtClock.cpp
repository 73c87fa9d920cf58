/*
 * Implements waits and ticks as QTimer children of the clock, running each callback through
 * guarded().
 */
#include "platform/time/QtClock.h"

#include <QPointer>
#include <QTimer>

#include "platform/errors/ErrorHandler.h"

namespace platform {

void QtClock::singleShot(std::chrono::milliseconds delay, Callback callback) {
  auto* timer = new QTimer(this);
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer, &QTimer::timeout, this, [timer, callback = std::move(callback)] {
    // Deletion is deferred to the event loop because this lambda belongs to the timer's own
    // connection.
    timer->deleteLater();
    guarded(callback);
  });
  timer->start(delay);
}

TimerHandle QtClock::periodic(std::chrono::milliseconds period, Callback tick) {
  auto state = std::make_shared<TimerHandle::State>();
  auto* timer = new QTimer(this);
  QPointer<QTimer> weakTimer(timer);
  state->onCancel = [weakTimer] {
    // The pointer is null once the clock has deleted its timers, so a late cancel does nothing.
    if (weakTimer) weakTimer->deleteLater();
  };
  QObject::connect(timer, &QTimer::timeout, this, [state, tick = std::move(tick)] {
    // A cancelled timer lives until its deferred deletion and may still fire.
    if (!state->cancelled) guarded(tick);
  });
  timer->start(period);
  return TimerHandle(state);
}

}  // namespace platform
