#include "platform/ble/bluez/BluezBus.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QVariantMap>

#include "platform/ble/bluez/BluezReplies.h"
#include "platform/console/Console.h"
#include "platform/errors/ErrorHandler.h"

namespace platform::bluez {
namespace {

const QString bluezService = QStringLiteral("org.bluez");
const QString objectManager = QStringLiteral("org.freedesktop.DBus.ObjectManager");
const QString busName = QStringLiteral("kavrel-connect-bluez");

}  // namespace

BluezBus::BluezBus(BluezObjects& objects, Timers& timers, std::chrono::milliseconds serviceTimeout, Listener listener)
    : objects_(objects),
      timers_(timers),
      serviceTimeout_(serviceTimeout),
      listener_(std::move(listener)),
      bus_(QDBusConnection::connectToBus(QDBusConnection::SystemBus, busName)) {
  qDBusRegisterMetaType<InterfaceMap>();
  qDBusRegisterMetaType<ObjectMap>();
  // Every signal of bluetoothd's objects, whatever the path: the mirror sorts them.
  bus_.connect(bluezService, QString(), objectManager, QStringLiteral("InterfacesAdded"), this,
               SLOT(onInterfacesAdded(QDBusMessage)));
  bus_.connect(bluezService, QString(), objectManager, QStringLiteral("InterfacesRemoved"), this,
               SLOT(onInterfacesRemoved(QDBusMessage)));
  bus_.connect(bluezService, QString(), propertiesInterface, QStringLiteral("PropertiesChanged"), this,
               SLOT(onPropertiesChanged(QDBusMessage)));
  watcher_ = new QDBusServiceWatcher(bluezService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
  QObject::connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
                   [this](const QString&, const QString& oldOwner, const QString& newOwner) {
                     guarded([&] {
                       if (!oldOwner.isEmpty() && presence_ == Presence::Up) gone();
                       if (!newOwner.isEmpty()) back();
                     });
                   });
  load(true);
}

BluezBus::~BluezBus() {
  delete watcher_;
  QDBusConnection::disconnectFromBus(busName);
}

void BluezBus::call(const QString& path, const QString& interface, const QString& method, const QVariantList& arguments,
                    std::chrono::milliseconds timeout, Reply onReply) {
  QDBusMessage message = QDBusMessage::createMethodCall(bluezService, path, interface, method);
  message.setArguments(arguments);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, static_cast<int>(timeout.count())), this);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, onReply = std::move(onReply)] {
    watcher->deleteLater();
    const QDBusMessage reply = watcher->reply();
    guarded([&] { onReply(reply); });
  });
}

void BluezBus::getManagedObjects(Reply onReply) {
  call(QStringLiteral("/"), objectManager, QStringLiteral("GetManagedObjects"), {}, serviceTimeout_,
       std::move(onReply));
}

void BluezBus::disconnectAtExit(const std::vector<QString>& devicePaths, std::chrono::milliseconds timeout) {
  std::vector<QDBusPendingCall> pending;
  for (const QString& path : devicePaths) {
    QDBusMessage message =
        QDBusMessage::createMethodCall(bluezService, path, deviceInterface, QStringLiteral("Disconnect"));
    pending.push_back(bus_.asyncCall(message, static_cast<int>(timeout.count())));
  }
  for (QDBusPendingCall& call : pending) call.waitForFinished();  // each bounded by its timeout
}

void BluezBus::load(bool first) {
  getManagedObjects([this, first](const QDBusMessage& reply) {
    if (isError(reply)) {
      if (isNoAnswer(reply.errorName())) {
        if (first) {
          logLine(QStringLiteral(
              "Bluetooth: the Bluetooth service (bluetoothd) does not answer; requests fail until it does"));
        }
        timers_.after(serviceTimeout_, [this] { load(false); });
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
    loading_ = true;
    const ObjectMap objects = managedObjects(reply);
    for (auto it = objects.cbegin(); it != objects.cend(); ++it) objects_.interfacesAdded(it.key().path(), it.value());
    loading_ = false;
    // Only at the first answer: a bluetoothd that starts again adds its
    // adapters a moment after it takes its name, and says so.
    if (objects_.adapters().empty() && !answeredOnce_) {
      logLine(QStringLiteral("Bluetooth: no Bluetooth adapter found; requests fail until one is plugged in"));
    }
    for (const auto& [path, adapter] : objects_.adapters()) {
      if (!adapter.powered) logLine(QStringLiteral("Bluetooth: adapter %1 is switched off").arg(adapter.name));
    }
    answeredOnce_ = true;
    listener_.loaded();
  });
}

void BluezBus::gone() {
  presence_ = Presence::Down;
  reportError(QStringLiteral("Bluetooth: the Bluetooth service (bluetoothd) has gone; every link has ended"));
  listener_.gone();
  objects_.clear();
}

void BluezBus::back() {
  logLine(QStringLiteral("Bluetooth: the Bluetooth service (bluetoothd) is running"));
  // Requests from now on wait for its objects, as at start.
  if (presence_ == Presence::Down) presence_ = Presence::Unknown;
  load(false);
}

void BluezBus::onInterfacesAdded(const QDBusMessage& message) {
  guarded([&] {
    if (message.signature() != QLatin1String("oa{sa{sv}}")) return;
    const QString path = message.arguments().value(0).value<QDBusObjectPath>().path();
    const auto interfaces = qdbus_cast<InterfaceMap>(message.arguments().value(1).value<QDBusArgument>());
    objects_.interfacesAdded(path, interfaces);
    if (interfaces.contains(deviceInterface)) listener_.deviceAdded();
  });
}

void BluezBus::onInterfacesRemoved(const QDBusMessage& message) {
  guarded([&] {
    if (message.signature() != QLatin1String("oas")) return;
    const QString path = message.arguments().value(0).value<QDBusObjectPath>().path();
    objects_.interfacesRemoved(path, message.arguments().value(1).toStringList());
  });
}

void BluezBus::onPropertiesChanged(const QDBusMessage& message) {
  guarded([&] {
    if (message.signature() != QLatin1String("sa{sv}as")) return;
    const auto changed = qdbus_cast<QVariantMap>(message.arguments().value(1).value<QDBusArgument>());
    objects_.propertiesChanged(message.path(), message.arguments().value(0).toString(), changed,
                               message.arguments().value(2).toStringList());
  });
}

}  // namespace platform::bluez
