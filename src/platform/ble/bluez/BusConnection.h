#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <vector>

#include "platform/ble/bluez/BusMessage.h"
#include "platform/events/Lifetime.h"

struct DBusConnection;

namespace platform::bluez {

// One private connection to the system bus, driven by Qt's event loop on
// the thread that made it: replies and signals are read and handled there,
// in the order the bus sent them, with no thread in between. Handlers run
// inside `guarded`.
class BusConnection {
 public:
  using Handler = std::function<void(const BusMessage& message)>;

  // Every signal that a match rule lets through goes to `onSignal`. Until
  // `open` has succeeded, every call is answered by a "Disconnected" error
  // in a later event. A bus that goes away once open (its daemon ended) is
  // told to `onClosed` before any call it leaves unanswered is; the
  // connection is closed then, and may be opened again.
  using Opened = std::function<void(const QString& why)>;
  BusConnection(Handler onSignal, std::function<void()> onClosed);
  ~BusConnection();
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  // Connects to the system bus unless connected or connecting, and tells
  // `opened` in a later event: empty once the bus has answered, else why
  // not (libdbus's words; no answer within `timeoutMs` is NoReply's).
  // Cheap enough to try again every few seconds.
  void open(int timeoutMs, Opened opened);
  bool isOpen() const { return open_; }
  // The bus may have gone away (libdbus says it is disconnected): told once.
  void noticeClosed();

  void addMatch(const QString& rule);
  // The reply, an error of the callee, or a local error (a timeout, the bus
  // gone) arrives in a later event.
  void call(const BusMessage& message, int timeoutMs, Handler onReply);
  // Sends each call and waits for every answer or its timeout, handling
  // nothing else meanwhile: for the last words at exit.
  void callAndWait(const std::vector<BusMessage>& messages, int timeoutMs);
  // Reads what waits on the connection and handles it now. A deadline that
  // runs out takes this first: when the thread was busy, or reading paused
  // under a storm, its answer may have come and be waiting to be read.
  void takeWaiting();

 private:
  struct Loop;
  void dispatchSoon();
  void dispatch();
  // Sends whether open or not (the Hello); a null message is refused.
  void send(const BusMessage& message, int timeoutMs, Handler onReply);
  void closeSoon();
  void close();

  DBusConnection* connection_ = nullptr;
  bool open_ = false;     // the bus answered its Hello
  bool closing_ = false;  // gone or refused: closed in a later event
  Handler onSignal_;
  std::function<void()> onClosed_;
  std::unique_ptr<Loop> loop_;
  Lifetime lifetime_;
};

}  // namespace platform::bluez
