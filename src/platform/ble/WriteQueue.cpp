#include "platform/ble/WriteQueue.h"

#include "platform/errors/ErrorHandler.h"
#include "platform/time/ReportLater.h"

namespace platform {

// One write on its way. Its answer and its two waits share it; whichever
// settles it first wins, and a write settles once.
struct WriteQueue::Flight {
  bool settled = false;
  bool late = false;
};

WriteQueue::WriteQueue(QString deviceId, Timing timing, Clock& clock, Send send)
    : deviceId_(std::move(deviceId)), timing_(timing), clock_(clock), send_(std::move(send)) {}

void WriteQueue::push(Write write) {
  waiting_.push_back(std::move(write));
  sendNext();
}

void WriteQueue::drop(const QString& why) {
  const std::size_t dropped = waiting_.size();
  waiting_.clear();
  if (dropped > 0) {
    reportLater(QStringLiteral("Bluetooth: %1 write(s) to %2 dropped: %3").arg(dropped).arg(deviceId_, why));
  }
}

void WriteQueue::sendNext() {
  if (inFlight_ || waiting_.empty()) return;
  const Write next = waiting_.front();
  waiting_.pop_front();
  auto flight = std::make_shared<Flight>();
  inFlight_ = flight;
  // Settles the write: reports a failure (even when the queue is gone: the
  // write is lost all the same) and lets the next one go.
  auto settle = [this, alive = lifetime_.watch(), flight, id = deviceId_](const QString& failure) {
    if (flight->settled) return;
    flight->settled = true;
    if (!failure.isEmpty() && !flight->late) {
      reportLater(QStringLiteral("Bluetooth: write to %1 failed: %2").arg(id, failure));
    }
    if (!alive || inFlight_ != flight) return;
    inFlight_.reset();
    sendNext();
  };
  clock_.singleShot(timing_.lateAfter, [flight, id = deviceId_, late = timing_.lateAfter] {
    if (flight->settled) return;
    flight->late = true;
    reportLater(QStringLiteral("Bluetooth: write to %1: no answer within %2 s; the next write waits for it")
                    .arg(id)
                    .arg(late.count() / 1000.0));
  });
  clock_.singleShot(timing_.giveUpAfter, [settle, after = timing_.giveUpAfter] {
    settle(QStringLiteral("no answer within %1 s").arg(after.count() / 1000.0));
  });
  send_(next, settle);
}

}  // namespace platform
