/*
 * Scans for Bluetooth LE advertisements through bluetoothd over QtDBus and reports name, address
 * and signal strength of what is heard. Starting is a chain of asynchronous calls, each sent from
 * the reply to the one before: list the objects and pick an adapter, set the filter, start
 * discovery. A failed call throws inside guarded and so ends the chain at that step. Meanwhile
 * bluetoothd's signals feed remember, which keeps the last known data per device path in devices_
 * and reports only while scanning_ is set.
 */
#include "platform/ble/bluez/BluezScanner.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include <algorithm>

#include "platform/console/Console.h"
#include "platform/errors/ErrorHandler.h"

namespace platform {
namespace {

const QString bluez = QStringLiteral("org.bluez");
const QString adapterInterface = QStringLiteral("org.bluez.Adapter1");
const QString deviceInterface = QStringLiteral("org.bluez.Device1");
const QString objectManager = QStringLiteral("org.freedesktop.DBus.ObjectManager");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

using InterfaceMap = QMap<QString, QVariantMap>;
using ObjectMap = QMap<QDBusObjectPath, InterfaceMap>;

template <class T>
T demarshal(const QVariant& value) {
  // QtDBus delivers nested containers as a QDBusArgument still to be unpacked, while simple values
  // arrive ready in the variant. An argument that is absent is an invalid variant and yields a
  // default-constructed T.
  if (value.canConvert<QDBusArgument>()) return qdbus_cast<T>(value.value<QDBusArgument>());
  return value.value<T>();
}

// /org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF -> AA:BB:CC:DD:EE:FF
QString addressFromPath(const QString& path) {
  const qsizetype at = path.lastIndexOf(QLatin1String("/dev_"));
  return at < 0 ? path : path.mid(at + 5).replace(QLatin1Char('_'), QLatin1Char(':'));
}

}  // namespace

// The connection is opened under a name of its own, and the destructor closes it by that name: the
// two strings must stay equal.
BluezScanner::BluezScanner()
    : bus_(QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("kavrel-connect-scanner"))) {
  qDBusRegisterMetaType<InterfaceMap>();
  qDBusRegisterMetaType<ObjectMap>();
  // The empty path subscribes to the signal from every object of bluetoothd, so devices need not
  // be known beforehand; the handlers drop what does not concern them.
  bus_.connect(bluez, QString(), objectManager, QStringLiteral("InterfacesAdded"), this,
               SLOT(onInterfacesAdded(QDBusMessage)));
  bus_.connect(bluez, QString(), propertiesInterface, QStringLiteral("PropertiesChanged"), this,
               SLOT(onPropertiesChanged(QDBusMessage)));
}

BluezScanner::~BluezScanner() { QDBusConnection::disconnectFromBus(QStringLiteral("kavrel-connect-scanner")); }

// Returns at once; onReply runs later from the event loop, only for a successful reply, and may be
// empty. An error reply is turned into an exception that names the method, raised inside guarded
// just like anything that onReply itself throws.
void BluezScanner::call(const QString& path, const QString& interface, const QString& method,
                        const QVariantList& arguments, std::function<void(const QDBusMessage&)> onReply) {
  QDBusMessage message = QDBusMessage::createMethodCall(bluez, path, interface, method);
  message.setArguments(arguments);
  // The watcher is a child of the scanner, and the scanner is the context of the connection: once
  // it is destroyed, a reply still under way calls nothing.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message), this);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, method, onReply = std::move(onReply)] {
    // Not deleted directly, because the watcher is still emitting the signal that runs this
    // lambda.
    watcher->deleteLater();
    const QDBusMessage reply = watcher->reply();
    guarded([&] {
      if (reply.type() == QDBusMessage::ErrorMessage) {
        throw std::runtime_error(QStringLiteral("Bluetooth: %1 failed: %2 (%3)")
                                     .arg(method, reply.errorMessage(), reply.errorName())
                                     .toStdString());
      }
      if (onReply) onReply(reply);
    });
  });
}

void BluezScanner::start() {
  // The adapter is looked up at every start: it may have come or gone.
  call(QStringLiteral("/"), objectManager, QStringLiteral("GetManagedObjects"), {}, [this](const QDBusMessage& reply) {
    const ObjectMap objects = demarshal<ObjectMap>(reply.arguments().value(0));
    QString adapter;
    for (auto it = objects.cbegin(); it != objects.cend(); ++it) {
      // The map is ordered by path and the first adapter wins: with hci0 and hci1 present, hci0 is
      // used.
      if (adapter.isEmpty() && it.value().contains(adapterInterface)) adapter = it.key().path();
      // Stored without being delivered: the listing says what bluetoothd remembers, not what is
      // heard now.
      if (it.value().contains(deviceInterface)) remember(it.key().path(), it.value().value(deviceInterface), false);
    }
    // This runs as the onReply of call, so the exception is raised within the guarded there.
    if (adapter.isEmpty()) throw std::runtime_error("Bluetooth: no adapter found; scanning not started");
    startOn(adapter);
  });
}

void BluezScanner::startOn(const QString& adapterPath) {
  // Set before discovery is confirmed: from here on onPropertiesChanged drops the devices of other
  // adapters, and stop knows which adapter to address.
  adapterPath_ = adapterPath;
  // Forgets the strengths of an earlier scan; otherwise a first signal with only ManufacturerData
  // would be reported with an outdated one.
  for (Seen& device : devices_) device.rssi.reset();
  // RSSI is wrapped as a qint16 so that it travels as the INT16 that bluetoothd expects; a plain
  // int would be sent as an INT32. DuplicateData asks for repeated advertisements of the same
  // device too.
  const QVariantMap filter{
      {QStringLiteral("Transport"), QStringLiteral("le")},
      {QStringLiteral("RSSI"), QVariant::fromValue<qint16>(-127)},
      {QStringLiteral("DuplicateData"), true},
  };
  // StartDiscovery waits for the reply, so discovery does not begin without the filter; if the
  // filter is refused, it is not sent at all.
  call(adapterPath, adapterInterface, QStringLiteral("SetDiscoveryFilter"), {filter}, [this](const QDBusMessage&) {
    call(adapterPath_, adapterInterface, QStringLiteral("StartDiscovery"), {}, [this](const QDBusMessage&) {
      // Signals that arrive before this reply update devices_ but are not reported.
      scanning_ = true;
      logLine(QStringLiteral("Bluetooth: scanning started on %1").arg(adapterPath_));
    });
  });
}

void BluezScanner::stop() {
  // Cleared before bluetoothd is asked, so nothing more is reported while StopDiscovery is under
  // way.
  scanning_ = false;
  // No adapter was ever chosen, so there is no discovery to stop and only the line is printed.
  if (adapterPath_.isEmpty()) {
    logLine(QStringLiteral("Bluetooth: scanning stopped"));
    return;
  }
  call(adapterPath_, adapterInterface, QStringLiteral("StopDiscovery"), {},
       [](const QDBusMessage&) { logLine(QStringLiteral("Bluetooth: scanning stopped")); });
}

// Only prints what it finds and changes no state of the scan. It does not go through call, because
// it needs its own timeout and tells the errors apart by name instead of throwing.
void BluezScanner::checkAvailability() {
  QDBusMessage message =
      QDBusMessage::createMethodCall(bluez, QStringLiteral("/"), objectManager, QStringLiteral("GetManagedObjects"));
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, availabilityTimeoutMs), this);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher] {
    watcher->deleteLater();
    guarded([&] {
      const QDBusMessage reply = watcher->reply();
      if (reply.type() != QDBusMessage::ErrorMessage) {
        const ObjectMap objects = demarshal<ObjectMap>(reply.arguments().value(0));
        // Dereferencing a QMap iterator gives the value, so the lambda receives each object's
        // interfaces without its path.
        const bool adapter = std::any_of(objects.cbegin(), objects.cend(), [](const InterfaceMap& interfaces) {
          return interfaces.contains(adapterInterface);
        });
        if (!adapter)
          logLine(QStringLiteral("Bluetooth: no Bluetooth adapter found; requests fail until one is plugged in"));
        return;
      }
      const QString name = reply.errorName();
      if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
          name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
        logLine(QStringLiteral(
            "Bluetooth: the Bluetooth service (bluetoothd) is not running; requests fail until it runs"));
      } else if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
                 name == QLatin1String("org.freedesktop.DBus.Error.Timeout")) {
        logLine(QStringLiteral(
            "Bluetooth: the Bluetooth service (bluetoothd) does not answer; requests fail until it does"));
      } else {
        logLine(QStringLiteral("Bluetooth: the Bluetooth service cannot be reached: %1 (%2)")
                    .arg(reply.errorMessage(), name));
      }
    });
  });
}

// Creates the entry at first sight with the address from the path, so a device has one even if no
// message ever brought its Address property.
BluezScanner::Seen& BluezScanner::seen(const QString& path) {
  auto it = devices_.find(path);
  if (it == devices_.end()) it = devices_.insert(path, Seen{addressFromPath(path), QString(), std::nullopt});
  return *it;
}

// Merges the properties into the entry: those that are missing keep their last value, so a signal
// with only an RSSI is still reported with the name learnt earlier.
void BluezScanner::remember(const QString& path, const QVariantMap& properties, bool deliver) {
  Seen& device = seen(path);
  if (const auto address = properties.constFind(QStringLiteral("Address")); address != properties.cend()) {
    device.address = address->toString();
  }
  if (const auto name = properties.constFind(QStringLiteral("Name")); name != properties.cend()) {
    device.name = name->toString();
  }
  const auto rssi = properties.constFind(QStringLiteral("RSSI"));
  // A remembered device reports no RSSI (or 0): that is no advertisement heard now.
  if (rssi != properties.cend() && rssi->toInt() != 0) {
    device.rssi = rssi->toInt();
  } else if (!properties.contains(QStringLiteral("ManufacturerData")) &&
             !properties.contains(QStringLiteral("ServiceData"))) {
    // Neither a strength nor advertising data, as when only Connected changed: the device was not
    // heard.
    return;
  }
  // For example, RSSI -60 is stored and reported; a following signal with only ManufacturerData is
  // reported at -60 again. Until a first strength is stored, such a signal reports nothing.
  if (deliver && scanning_ && device.rssi) heard(device.name, device.address, *device.rssi);
}

void BluezScanner::onInterfacesAdded(const QDBusMessage& message) {
  guarded([&] {
    const QString path = demarshal<QDBusObjectPath>(message.arguments().value(0)).path();
    const InterfaceMap interfaces = demarshal<InterfaceMap>(message.arguments().value(1));
    if (interfaces.contains(deviceInterface)) remember(path, interfaces.value(deviceInterface), true);
  });
}

void BluezScanner::onPropertiesChanged(const QDBusMessage& message) {
  guarded([&] {
    // The first argument names the interface whose properties changed, the second holds the new
    // values. Changes of adapters and GATT objects end here.
    if (message.arguments().value(0).toString() != deviceInterface) return;
    // The added slash keeps hci1 from matching the devices of hci10. Before an adapter is chosen,
    // devices on any adapter are remembered.
    if (!adapterPath_.isEmpty() && !message.path().startsWith(adapterPath_ + QLatin1Char('/'))) return;
    remember(message.path(), demarshal<QVariantMap>(message.arguments().value(1)), true);
  });
}

}  // namespace platform
