#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <vector>

#include "platform/ble/bluez/BluezObjects.h"
#include "platform/ble/bluez/BusConnection.h"
#include "platform/events/Lifetime.h"
#include "platform/time/Deadline.h"

namespace platform::bluez {

// The bus connection to bluetoothd and whether bluetoothd is there: it keeps
// the mirror of bluetoothd's objects (`BluezObjects`) up to date from its
// signals, loads it anew whenever bluetoothd (re)appears, and makes the
// asynchronous calls of the other parts. Nothing here waits for bluetoothd,
// except the bounded wait of `disconnectAtExit`. Only bluetoothd is
// believed: a signal counts only if it comes from the connection that owns
// its name now, whoever else sends one on the system bus.
class BluezBus final {
 public:
  // NoBus: no system bus to reach bluetoothd through; Down: bluetoothd is
  // not running.
  enum class Presence { Unknown, Up, Down, NoBus };
  struct Listener {
    // bluetoothd's objects are all taken in, at start or after it came back.
    std::function<void()> loaded;
    // bluetoothd left the bus; the mirror is cleared right after.
    std::function<void()> gone;
    // A device object appeared: one a connect waits for may be back.
    std::function<void()> deviceAdded;
  };
  using Reply = BusConnection::Handler;

  BluezBus(BluezObjects& objects, Timers& timers, std::chrono::milliseconds serviceTimeout, Listener listener);
  ~BluezBus();
  BluezBus(const BluezBus&) = delete;
  BluezBus& operator=(const BluezBus&) = delete;

  // Answers arrive in later events, inside `guarded`.
  void call(const QString& path, const QString& interface, const QString& method, const QVariantList& arguments,
            std::chrono::milliseconds timeout, Reply onReply);
  void getManagedObjects(Reply onReply);
  // The properties of one of bluetoothd's objects, read into the mirror
  // (an error or an answer of another shape changes nothing); then `then`.
  void readObject(const QString& path, const QString& interface, std::function<void()> then);
  // Asks each device to disconnect and waits for the answers, `timeout` at most.
  void disconnectAtExit(const std::vector<QString>& devicePaths, std::chrono::milliseconds timeout);
  // What bluetoothd sent that waits to be read, handled now (see BusConnection).
  void takeWaiting() { bus_.takeWaiting(); }

  Presence presence() const { return presence_; }
  // Why no request can reach bluetoothd now, in the operator's words; empty
  // while one may (it answers, or has not yet).
  QString absence() const;
  // bluetoothd has answered and its objects are all taken in.
  bool knowsObjects() const { return presence_ == Presence::Up; }

 private:
  void openBus();
  void opened(const QString& why);
  void busGone();
  void onSignal(const BusMessage& message);
  void ownerChanged(const BusMessage& message);
  void load(bool first);
  void gone();
  void back();

  BluezObjects& objects_;
  Timers& timers_;
  std::chrono::milliseconds serviceTimeout_;
  Listener listener_;
  BusConnection bus_;
  // The unique name of bluetoothd's connection; empty while none owns its name.
  QByteArray owner_;
  // Unknown until bluetoothd first answers (or while it does not answer).
  Presence presence_ = Presence::Unknown;
  bool answeredOnce_ = false;
  QString busMissing_;        // while NoBus: why, in the operator's words
  bool runningSaid_ = false;  // "is running" said, and "has gone" not since
  // Last, so that it ends first: answers and waits that come back later do nothing.
  Lifetime lifetime_;
};

}  // namespace platform::bluez
