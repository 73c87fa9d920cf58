#include "platform/ble/bluez/BusConnection.h"

#include <dbus/dbus.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <poll.h>

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <unordered_map>

#include "platform/console/Console.h"
#include "platform/errors/ErrorHandler.h"

namespace platform::bluez {
namespace {

// Enough to take a burst at once (a wake-up of the loop costs more than a
// message), few enough that the window still paints under a storm.
constexpr int dispatchBatch = 256;

// libdbus reads the system bus's address once per process; the address is
// read here at every connection, so that one made after it changed (a test
// program's next simulated bluetoothd) goes to the bus it names. Opening
// connects the socket and no more: the bus's answer is awaited in the
// event loop, never here.
DBusConnection* openSystemBus(DBusError* error) {
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (!address || !*address) address = "unix:path=/var/run/dbus/system_bus_socket";  // libdbus's own default
  return dbus_connection_open_private(address, error);
}

// A call's handler, and the connection it was made on: a bus that went away
// is noticed before the calls it leaves unanswered are told.
struct Pending {
  BusConnection* owner;
  BusConnection::Handler handler;
};

void deletePending(void* pending) { delete static_cast<Pending*>(pending); }

void completed(DBusPendingCall* call, void* data) {
  auto* pending = static_cast<Pending*>(data);
  const BusMessage reply = BusMessage::adopt(dbus_pending_call_steal_reply(call));
  pending->owner->noticeClosed();
  guarded([&] { pending->handler(reply); });
}

}  // namespace

// libdbus's sockets and timeouts, watched by Qt's event loop.
//
// In a storm of signals (a room full of advertisers) each one would wake
// the loop on its own; when messages come closer together than `busyGap`,
// reading pauses for `gather`, a frame of the window, and all that came
// meanwhile is read and handled in one go. Alone, a message is read at once.
struct BusConnection::Loop {
  static constexpr std::chrono::microseconds busyGap{2000};
  static constexpr std::chrono::milliseconds gather{16};
  // libdbus takes in a few KB at a time, a frame of a storm is more: a
  // gathered read takes up to this many.
  static constexpr int gatheredReads = 16;

  struct Watch {
    std::vector<QSocketNotifier*> notifiers;
    bool paused = false;
  };

  BusConnection& owner;
  QObject context;  // owns the notifiers and timers
  QTimer dispatcher;
  std::unordered_map<DBusWatch*, Watch> watches;
  std::unordered_map<DBusTimeout*, QTimer*> timeouts;
  std::chrono::steady_clock::time_point lastRead{};
  QTimer resume;
  DBusWatch* pausedWatch = nullptr;

  explicit Loop(BusConnection& connection) : owner(connection) {
    dispatcher.setSingleShot(true);
    dispatcher.setInterval(0);
    QObject::connect(&dispatcher, &QTimer::timeout, &context, [this] { owner.dispatch(); });
    resume.setSingleShot(true);
    resume.setInterval(gather);
    QObject::connect(&resume, &QTimer::timeout, &context, [this] { resumeReading(); });
  }

  void enable(DBusWatch* watch, const Watch& state) {
    for (QSocketNotifier* notifier : state.notifiers) {
      notifier->setEnabled(dbus_watch_get_enabled(watch) && !state.paused);
    }
  }

  void readable(DBusWatch* watch) {
    const auto now = std::chrono::steady_clock::now();
    const bool busy = now - lastRead < busyGap;
    lastRead = now;
    dbus_watch_handle(watch, DBUS_WATCH_READABLE);
    if (busy) readWaiting(watch);
    // The watch may be gone now (the bus closed the connection).
    if (const auto it = watches.find(watch); busy && it != watches.end()) {
      it->second.paused = true;
      enable(watch, it->second);
      pausedWatch = watch;
      resume.start();
    }
    owner.dispatch();
  }

  void readWaiting(DBusWatch* watch, int reads = gatheredReads - 1) {
    for (int n = 0; n < reads; ++n) {
      if (!watches.count(watch) || !dbus_watch_get_enabled(watch)) return;
      pollfd socket{dbus_watch_get_unix_fd(watch), POLLIN, 0};
      if (::poll(&socket, 1, 0) != 1 || !(socket.revents & POLLIN)) return;
      dbus_watch_handle(watch, DBUS_WATCH_READABLE);
    }
  }

  void resumeReading() {
    const auto it = watches.find(pausedWatch);
    pausedWatch = nullptr;
    if (it == watches.end()) return;
    it->second.paused = false;
    enable(it->first, it->second);
  }

  static dbus_bool_t addWatch(DBusWatch* watch, void* data) {
    auto* loop = static_cast<Loop*>(data);
    const int fd = dbus_watch_get_unix_fd(watch);
    const unsigned flags = dbus_watch_get_flags(watch);
    Watch& state = loop->watches[watch];
    if (flags & DBUS_WATCH_READABLE) {
      auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &loop->context);
      QObject::connect(notifier, &QSocketNotifier::activated, &loop->context, [loop, watch] { loop->readable(watch); });
      state.notifiers.push_back(notifier);
    }
    if (flags & DBUS_WATCH_WRITABLE) {
      auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Write, &loop->context);
      QObject::connect(notifier, &QSocketNotifier::activated, &loop->context, [loop, watch] {
        dbus_watch_handle(watch, DBUS_WATCH_WRITABLE);
        loop->owner.dispatch();
      });
      state.notifiers.push_back(notifier);
    }
    loop->enable(watch, state);
    return TRUE;
  }

  static void removeWatch(DBusWatch* watch, void* data) {
    auto* loop = static_cast<Loop*>(data);
    const auto it = loop->watches.find(watch);
    if (it == loop->watches.end()) return;
    // It may be removed from inside its own notifier's signal.
    for (QSocketNotifier* notifier : it->second.notifiers) {
      notifier->setEnabled(false);
      QObject::disconnect(notifier, nullptr, &loop->context, nullptr);
      notifier->deleteLater();
    }
    loop->watches.erase(it);
  }

  static void toggleWatch(DBusWatch* watch, void* data) {
    auto* loop = static_cast<Loop*>(data);
    if (const auto it = loop->watches.find(watch); it != loop->watches.end()) loop->enable(watch, it->second);
  }

  static dbus_bool_t addTimeout(DBusTimeout* timeout, void* data) {
    auto* loop = static_cast<Loop*>(data);
    auto* timer = new QTimer(&loop->context);
    timer->setInterval(dbus_timeout_get_interval(timeout));
    QObject::connect(timer, &QTimer::timeout, &loop->context,
                     [loop, timeout, timer] { loop->expired(timeout, timer); });
    if (dbus_timeout_get_enabled(timeout)) timer->start();
    loop->timeouts[timeout] = timer;
    return TRUE;
  }

  // A call's timeout: when the thread was busy past it, Qt may run this timer
  // before the socket's notifier (or the end of a pause) though the answer
  // has come. What waits is taken first; libdbus is told of the timeout
  // only if the call is still unanswered then, which its timer's being still
  // registered tells (a new call may reuse the DBusTimeout's address; the
  // timer of a removed one is deleted only later).
  void expired(DBusTimeout* timeout, QTimer* timer) {
    const Lifetime::Watcher alive = owner.lifetime_.watch();
    owner.takeWaiting();
    if (!alive) return;  // a handler ended the connection
    const auto it = timeouts.find(timeout);
    if (it == timeouts.end() || it->second != timer) return;
    dbus_timeout_handle(timeout);
    owner.dispatch();
  }

  // Up to `takenReads` reads a watch, some hundred KB: an answer that came
  // during a storm lies behind a storm's signals, yet a storm that goes on
  // must not keep the deadline from ending.
  static constexpr int takenReads = 256;
  void readAll() {
    std::vector<DBusWatch*> readers;
    for (const auto& [watch, state] : watches) {
      if (dbus_watch_get_flags(watch) & DBUS_WATCH_READABLE) readers.push_back(watch);
    }
    for (DBusWatch* watch : readers) readWaiting(watch, takenReads);
  }

  static void removeTimeout(DBusTimeout* timeout, void* data) {
    auto* loop = static_cast<Loop*>(data);
    const auto it = loop->timeouts.find(timeout);
    if (it == loop->timeouts.end()) return;
    it->second->stop();
    QObject::disconnect(it->second, nullptr, &loop->context, nullptr);
    it->second->deleteLater();
    loop->timeouts.erase(it);
  }

  static void toggleTimeout(DBusTimeout* timeout, void* data) {
    auto* loop = static_cast<Loop*>(data);
    const auto it = loop->timeouts.find(timeout);
    if (it == loop->timeouts.end()) return;
    if (dbus_timeout_get_enabled(timeout)) {
      it->second->setInterval(dbus_timeout_get_interval(timeout));
      it->second->start();
    } else {
      it->second->stop();
    }
  }

  static void statusChanged(DBusConnection*, DBusDispatchStatus status, void* data) {
    if (status == DBUS_DISPATCH_DATA_REMAINS) static_cast<Loop*>(data)->owner.dispatchSoon();
  }

  static DBusHandlerResult filter(DBusConnection*, DBusMessage* message, void* data) {
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_SIGNAL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    auto* loop = static_cast<Loop*>(data);
    if (dbus_message_is_signal(message, DBUS_INTERFACE_LOCAL, "Disconnected")) {
      loop->owner.noticeClosed();
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    const BusMessage signal = BusMessage::adopt(dbus_message_ref(message));
    guarded([&] { loop->owner.onSignal_(signal); });
    return DBUS_HANDLER_RESULT_HANDLED;
  }
};

BusConnection::BusConnection(Handler onSignal, std::function<void()> onClosed)
    : onSignal_(std::move(onSignal)), onClosed_(std::move(onClosed)), loop_(std::make_unique<Loop>(*this)) {
#ifdef __GLIBC__
  // libdbus grows and compacts its read buffer around every few messages.
  // Once a large answer (all of a crowded room's devices) has made that
  // buffer big, glibc keeps it mapped on its own, and each resize becomes a
  // system call (mremap); from the heap it is not.
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
#endif
  dbus_threads_init_default();  // Qt's own modules may use libdbus on other threads
}

void BusConnection::open(int timeoutMs, Opened opened) {
  if (connection_) return;  // open, or its answer awaited
  DBusError error;
  dbus_error_init(&error);
  connection_ = openSystemBus(&error);
  if (!connection_) {
    const QString why = QString::fromUtf8(error.message ? error.message : "no address");
    dbus_error_free(&error);
    QTimer::singleShot(0, &loop_->context, [opened = std::move(opened), why] { guarded([&] { opened(why); }); });
    return;
  }
  dbus_connection_set_exit_on_disconnect(connection_, FALSE);
  Loop* loop = loop_.get();
  dbus_connection_set_watch_functions(connection_, &Loop::addWatch, &Loop::removeWatch, &Loop::toggleWatch, loop,
                                      nullptr);
  dbus_connection_set_timeout_functions(connection_, &Loop::addTimeout, &Loop::removeTimeout, &Loop::toggleTimeout,
                                        loop, nullptr);
  dbus_connection_set_dispatch_status_function(connection_, &Loop::statusChanged, loop, nullptr);
  dbus_connection_add_filter(connection_, &Loop::filter, loop, nullptr);
  // The bus's Hello, as dbus_bus_register sends it, answered in a later
  // event: a bus that accepts the connection and answers nothing (a daemon
  // stopped, a socket whose service does not start) holds nothing up.
  const BusMessage hello =
      BusMessage::methodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                             QStringLiteral("org.freedesktop.DBus"), QStringLiteral("Hello"));
  send(hello, timeoutMs, [this, opened = std::move(opened)](const BusMessage& reply) {
    const char* name = nullptr;
    if (reply.isError() || !dbus_message_get_args(reply.raw(), nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
      const QString why = reply.isError() ? reply.errorName() + QStringLiteral(": ") + reply.errorMessage()
                                          : QStringLiteral("the bus answered its Hello oddly");
      closeSoon();
      opened(why);
      return;
    }
    dbus_bus_set_unique_name(connection_, name);
    open_ = true;
    opened({});
  });
  dispatchSoon();
}

void BusConnection::noticeClosed() {
  if (!connection_ || closing_ || dbus_connection_get_is_connected(connection_)) return;
  const bool wasOpen = open_;
  closeSoon();
  if (wasOpen && onClosed_) guarded([&] { onClosed_(); });
}

// Not inside libdbus's own dispatch, which may be what noticed it.
void BusConnection::closeSoon() {
  closing_ = true;
  open_ = false;
  QTimer::singleShot(0, &loop_->context, [this] { close(); });
}

void BusConnection::close() {
  if (!connection_) return;
  dbus_connection_remove_filter(connection_, &Loop::filter, loop_.get());
  dbus_connection_close(connection_);
  // Calls still unanswered are dropped here, their handlers unrun.
  dbus_connection_unref(connection_);
  connection_ = nullptr;
  open_ = false;
  closing_ = false;
}

BusConnection::~BusConnection() { close(); }

void BusConnection::addMatch(const QString& rule) {
  BusMessage message =
      BusMessage::methodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                             QStringLiteral("org.freedesktop.DBus"), QStringLiteral("AddMatch"));
  message.append({rule});
  call(message, -1, [rule](const BusMessage& reply) {
    if (reply.isError()) {
      logLine(QStringLiteral("Bluetooth: the system bus refused to pass on %1: %2").arg(rule, reply.errorMessage()));
    }
  });
}

void BusConnection::call(const BusMessage& message, int timeoutMs, Handler onReply) {
  if (!open_) {
    send(BusMessage(), timeoutMs, std::move(onReply));  // answered "Disconnected"
    return;
  }
  send(message, timeoutMs, std::move(onReply));
}

void BusConnection::send(const BusMessage& message, int timeoutMs, Handler onReply) {
  DBusPendingCall* pending = nullptr;
  if (!connection_ || !message.raw() ||
      !dbus_connection_send_with_reply(connection_, message.raw(), &pending, timeoutMs) || !pending) {
    QTimer::singleShot(0, &loop_->context, [onReply = std::move(onReply)] {
      const BusMessage error =
          BusMessage::localError("org.freedesktop.DBus.Error.Disconnected", "Not connected to D-Bus server");
      guarded([&] { onReply(error); });
    });
    return;
  }
  dbus_pending_call_set_notify(pending, &completed, new Pending{this, std::move(onReply)}, &deletePending);
  dbus_pending_call_unref(pending);  // the connection keeps it until it completes
}

void BusConnection::callAndWait(const std::vector<BusMessage>& messages, int timeoutMs) {
  if (!open_) return;
  std::vector<DBusPendingCall*> pending;
  for (const BusMessage& message : messages) {
    DBusPendingCall* call = nullptr;
    if (dbus_connection_send_with_reply(connection_, message.raw(), &call, timeoutMs) && call) pending.push_back(call);
  }
  for (DBusPendingCall* call : pending) {
    dbus_pending_call_block(call);  // each bounded by its timeout, all running at once
    dbus_pending_call_unref(call);
  }
}

// All that was read is handled, not a batch: the answer may come behind a
// storm's signals.
void BusConnection::takeWaiting() {
  if (!connection_) return;
  loop_->readAll();
  const Lifetime::Watcher alive = lifetime_.watch();
  while (dbus_connection_dispatch(connection_) == DBUS_DISPATCH_DATA_REMAINS) {
    if (!alive) return;
  }
}

void BusConnection::dispatchSoon() {
  if (!loop_->dispatcher.isActive()) loop_->dispatcher.start();
}

void BusConnection::dispatch() {
  if (!connection_) return;
  const Lifetime::Watcher alive = lifetime_.watch();
  for (int n = 0; n < dispatchBatch; ++n) {
    if (dbus_connection_dispatch(connection_) != DBUS_DISPATCH_DATA_REMAINS) return;
    if (!alive) return;
  }
  dispatchSoon();
}

}  // namespace platform::bluez
