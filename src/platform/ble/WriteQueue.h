#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "platform/events/Lifetime.h"
#include "platform/time/Clock.h"

namespace platform {

// The writes to one device, for every radio service: one at a time, so that
// they arrive in order and none is refused for an earlier one still on its
// way. A write slower than `lateAfter` is reported once; the next goes out
// when it is answered, or after `giveUpAfter` without an answer.
class WriteQueue {
 public:
  struct Write {
    QString characteristic;  // as the radio service names it
    QByteArray value;
  };
  // Called once per write: an empty text for success, else the reason.
  using Answer = std::function<void(const QString& failure)>;
  using Send = std::function<void(const Write& write, Answer answer)>;
  struct Timing {
    std::chrono::milliseconds lateAfter{5000};
    // The Bluetooth stack keeps a write until the device answers or its 30 s
    // ATT timeout drops the link.
    std::chrono::milliseconds giveUpAfter{35000};
  };

  WriteQueue(QString deviceId, Timing timing, Clock& clock, Send send);
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  void push(Write write);
  // Drops the writes not yet sent, with one line if there were any. A write
  // on its way is still reported when it fails.
  void drop(const QString& why);

 private:
  struct Flight;
  void sendNext();

  QString deviceId_;
  Timing timing_;
  Clock& clock_;
  Send send_;
  std::deque<Write> waiting_;
  std::shared_ptr<Flight> inFlight_;
  Lifetime lifetime_;
};

}  // namespace platform
