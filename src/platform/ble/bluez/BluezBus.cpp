#include "platform/ble/bluez/BluezBus.h"

#include <cstring>

#include "platform/ble/bluez/BluezReplies.h"
#include "platform/ble/bluez/BluezSignals.h"
#include "platform/ble/bluez/BluezWire.h"
#include "platform/console/Console.h"
#include "platform/errors/ErrorHandler.h"

namespace platform::bluez {
namespace {

const QString bluezService = QStringLiteral("org.bluez");
const QString busService = QStringLiteral("org.freedesktop.DBus");
const QString noBus = QStringLiteral("there is no system bus (D-Bus), through which the Bluetooth service is reached");
constexpr std::chrono::seconds busRetry{2};

BusMessage busCall(const QString& method) {
  return BusMessage::methodCall(busService, QStringLiteral("/org/freedesktop/DBus"), busService, method);
}

}  // namespace

BluezBus::BluezBus(BluezObjects& objects, Timers& timers, std::chrono::milliseconds serviceTimeout, Listener listener)
    : objects_(objects),
      timers_(timers),
      serviceTimeout_(serviceTimeout),
      listener_(std::move(listener)),
      bus_([this](const BusMessage& message) { onSignal(message); }, [this] { busGone(); }) {
  openBus();
}

// A desk without a system bus (a container, a minimal machine) may get one
// later: it is looked for again every few seconds, quietly, and used once
// it is there.
void BluezBus::openBus() {
  bus_.open(static_cast<int>(serviceTimeout_.count()), lifetime_.guard([this](const QString& why) { opened(why); }));
}

void BluezBus::opened(const QString& why) {
  if (!why.isEmpty()) {
    // One line, and again only once the bus was there in between.
    if (presence_ != Presence::NoBus) {
      presence_ = Presence::NoBus;
      if (isNoAnswer(why.section(QLatin1Char(':'), 0, 0))) {
        busMissing_ = QStringLiteral("the system bus (D-Bus) does not answer");
        logLine(QStringLiteral("Bluetooth: %1; requests fail until it does").arg(busMissing_));
      } else {
        busMissing_ = noBus;
        logLine(QStringLiteral("Bluetooth: %1 (%2); requests fail until the system's D-Bus service (dbus) runs")
                    .arg(noBus, why));
      }
    }
    timers_.after(busRetry, lifetime_.guard([this] { openBus(); }));
    return;
  }
  if (presence_ == Presence::NoBus) {
    logLine(QStringLiteral("Bluetooth: the system bus (D-Bus) is there"));
    presence_ = Presence::Unknown;
  }
  // As narrow as bluetoothd's signals allow: the bus passes on only those
  // of the interfaces whose properties the mirror keeps. The bus matches
  // `sender` against whoever owns the name when a signal is sent.
  bus_.addMatch(
      QStringLiteral("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                     "member='NameOwnerChanged',arg0='org.bluez'"));
  for (const char* member : {"InterfacesAdded", "InterfacesRemoved"}) {
    bus_.addMatch(QStringLiteral("type='signal',sender='org.bluez',path='/',"
                                 "interface='org.freedesktop.DBus.ObjectManager',member='%1'")
                      .arg(QLatin1String(member)));
  }
  for (const QString& interface : {adapterInterface, deviceInterface, characteristicInterface}) {
    bus_.addMatch(QStringLiteral("type='signal',sender='org.bluez',path_namespace='/org/bluez',"
                                 "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',arg0='%1'")
                      .arg(interface));
  }
  BusMessage owner = busCall(QStringLiteral("GetNameOwner"));
  owner.append({bluezService});
  bus_.call(owner, -1, lifetime_.guard([this](const BusMessage& reply) {
    if (const auto name = text(reply)) owner_ = name->toUtf8();
  }));
  load(true);
}

QString BluezBus::absence() const {
  switch (presence_) {
    case Presence::NoBus: return busMissing_;
    case Presence::Down: return QStringLiteral("the Bluetooth service (bluetoothd) is not running");
    default: return {};
  }
}

BluezBus::~BluezBus() = default;

void BluezBus::call(const QString& path, const QString& interface, const QString& method, const QVariantList& arguments,
                    std::chrono::milliseconds timeout, Reply onReply) {
  BusMessage message = BusMessage::methodCall(bluezService, path, interface, method);
  message.append(arguments);
  bus_.call(message, static_cast<int>(timeout.count()), std::move(onReply));
}

void BluezBus::getManagedObjects(Reply onReply) {
  call(QStringLiteral("/"), QStringLiteral("org.freedesktop.DBus.ObjectManager"), QStringLiteral("GetManagedObjects"),
       {}, serviceTimeout_, std::move(onReply));
}

void BluezBus::readObject(const QString& path, const QString& interface, std::function<void()> then) {
  call(path, propertiesInterface, QStringLiteral("GetAll"), {interface}, serviceTimeout_,
       lifetime_.guard([this, path, interface, then = std::move(then)](const BusMessage& reply) {
         if (const auto properties = propertyMap(reply)) objects_.interfacesAdded(path, {{interface, *properties}});
         then();
       }));
}

void BluezBus::disconnectAtExit(const std::vector<QString>& devicePaths, std::chrono::milliseconds timeout) {
  std::vector<BusMessage> calls;
  calls.reserve(devicePaths.size());
  for (const QString& path : devicePaths) {
    calls.push_back(BusMessage::methodCall(bluezService, path, deviceInterface, QStringLiteral("Disconnect")));
  }
  bus_.callAndWait(calls, static_cast<int>(timeout.count()));
}

void BluezBus::load(bool first) {
  getManagedObjects(lifetime_.guard([this, first](const BusMessage& reply) {
    if (isError(reply)) {
      if (isNoAnswer(reply.errorName())) {
        if (first) {
          logLine(QStringLiteral(
              "Bluetooth: the Bluetooth service (bluetoothd) does not answer; requests fail until it does"));
        }
        timers_.after(serviceTimeout_, lifetime_.guard([this] { load(false); }));
      } else if (meansNotRunning(reply.errorName())) {
        presence_ = Presence::Down;
        if (first) {
          logLine(QStringLiteral(
                      "Bluetooth: the Bluetooth service (bluetoothd) is not running (%1); requests fail until it runs")
                      .arg(reason(reply, serviceTimeout_)));
        }
      } else {
        logLine(QStringLiteral("Bluetooth: the Bluetooth service cannot be reached: %1")
                    .arg(reason(reply, serviceTimeout_)));
      }
      return;
    }
    presence_ = Presence::Up;
    objects_.clear();
    objects_.load(managedObjects(reply));
    // Only at the first answer: a bluetoothd that starts again adds its
    // adapters a moment after it takes its name, and says so.
    if (objects_.adapters().empty() && !answeredOnce_) {
      logLine(QStringLiteral("Bluetooth: no Bluetooth adapter found; requests fail until one is plugged in"));
    }
    for (const auto& [path, adapter] : objects_.adapters()) {
      if (!adapter.powered) logLine(adapter.offLine());
    }
    answeredOnce_ = true;
    listener_.loaded();
  }));
}

// The bus itself went away (its daemon stopped or restarted): bluetoothd
// is out of reach, every link has ended, and the bus is looked for again
// as at start.
void BluezBus::busGone() {
  presence_ = Presence::NoBus;
  busMissing_ = noBus;
  runningSaid_ = false;
  owner_.clear();
  reportError(QStringLiteral(
      "Bluetooth: the system bus (D-Bus) went away; every link has ended; requests fail until it is back"));
  listener_.gone();
  objects_.clear();
  timers_.after(busRetry, lifetime_.guard([this] { openBus(); }));
}

void BluezBus::gone() {
  presence_ = Presence::Down;
  runningSaid_ = false;
  reportError(QStringLiteral("Bluetooth: the Bluetooth service (bluetoothd) has gone; every link has ended"));
  listener_.gone();
  objects_.clear();
}

void BluezBus::back() {
  logLine(QStringLiteral("Bluetooth: the Bluetooth service (bluetoothd) is running"));
  runningSaid_ = true;
  // Requests from now on wait for its objects, as at start.
  if (presence_ == Presence::Down) presence_ = Presence::Unknown;
  load(false);
}

void BluezBus::onSignal(const BusMessage& message) {
  // Handled ahead of the owner check below, because this signal comes from the bus itself and not
  // from bluetoothd. The bus fills in the sender of every message.
  if (message.isSignal("org.freedesktop.DBus", "NameOwnerChanged")) {
    if (std::strcmp(message.sender(), "org.freedesktop.DBus") == 0) ownerChanged(message);
    return;
  }
  // Any local user may send signals on the system bus.
  if (owner_.isEmpty() || owner_ != message.sender()) return;
  if (applySignal(objects_, message) == Applied::DeviceAdded) listener_.deviceAdded();
}

void BluezBus::ownerChanged(const BusMessage& message) {
  const std::optional<OwnerChange> change = ownerChange(message);
  if (!change || change->name != bluezService) return;
  owner_ = change->newOwner.toUtf8();
  // Also one that ends before it answers (it cannot reach the kernel's
  // management interface): it was said to be running.
  if (!change->oldOwner.isEmpty() && (presence_ == Presence::Up || runningSaid_)) gone();
  if (!change->newOwner.isEmpty()) back();
}

}  // namespace platform::bluez
