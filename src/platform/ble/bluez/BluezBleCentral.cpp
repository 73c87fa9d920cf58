#include "platform/ble/bluez/BluezBleCentral.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QVariantMap>

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include "platform/ble/KavrelGatt.h"
#include "platform/ble/bluez/BluezReplies.h"
#include "platform/console/Console.h"
#include "platform/errors/ErrorHandler.h"

namespace platform {
namespace {

const QString bluezService = QStringLiteral("org.bluez");
const QString objectManager = QStringLiteral("org.freedesktop.DBus.ObjectManager");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
// How long a connected device may take to say its services are resolved
// before its GATT objects are looked up directly.
constexpr std::chrono::milliseconds gattGrace{3000};
const QString busName = QStringLiteral("kavrel-connect-bluez");

using ObjectMap = QMap<QDBusObjectPath, bluez::InterfaceMap>;

bool isError(const QDBusMessage& reply) { return reply.type() == QDBusMessage::ErrorMessage; }

// The objects of an answer to GetManagedObjects; none for an error or an
// answer of another shape.
ObjectMap managedObjects(const QDBusMessage& reply) {
  if (isError(reply) || reply.signature() != QLatin1String("a{oa{sa{sv}}}")) return {};
  return qdbus_cast<ObjectMap>(reply.arguments().value(0).value<QDBusArgument>());
}

long long msLeft(const QTimer& timer) { return std::max(1, timer.remainingTime()); }

}  // namespace

BluezBleCentral::BluezBleCentral() : BluezBleCentral(Options{}) {}

BluezBleCentral::BluezBleCentral(Options options)
    : options_(options), bus_(QDBusConnection::connectToBus(QDBusConnection::SystemBus, busName)) {
  qDBusRegisterMetaType<bluez::InterfaceMap>();
  qDBusRegisterMetaType<ObjectMap>();
  objects_.setListener({
      .adapterAdded =
          [this](const QString& path) {
            if (populating_) return;  // all are taken in first, then put to use
            logLine(QStringLiteral("Bluetooth: adapter %1 added").arg(bluez::nodeName(path)));
            reconcileDiscovery();
            findWaiting();
          },
      .adapterRemoved =
          [this](const QString& path) {
            discovery_.erase(path);
            fullAt_.erase(path);
            logLine(QStringLiteral("Bluetooth: adapter %1 removed").arg(bluez::nodeName(path)));
          },
      .poweredChanged = [this](const QString& path, bool on) { onPoweredChanged(path, on); },
      .discoveringChanged = [this](const QString& path, bool on) { onDiscoveringChanged(path, on); },
      .advertisement = [this](const QString& path) { onAdvertisement(path); },
      .deviceChanged = [this](const QString& path) { onDeviceChanged(path); },
      .deviceRemoved = [this](const QString& path) { onDeviceRemoved(path); },
      .valueChanged = [this](const QString& path, const QByteArray& value) { onValue(path, value); },
  });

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
                       if (!oldOwner.isEmpty() && service_ == Service::Up) serviceGone();
                       if (!newOwner.isEmpty()) serviceBack();
                     });
                   });
  loadObjects(true);
}

BluezBleCentral::~BluezBleCentral() {
  // Links left up keep the devices from advertising for the next run, and a
  // Connect still unanswered would connect behind the application's back.
  std::vector<QDBusPendingCall> pending;
  for (auto& [id, link] : links_) {
    if (link->devicePath.isEmpty() || link->state == LinkState::Finding) continue;
    QDBusMessage message = QDBusMessage::createMethodCall(bluezService, link->devicePath, bluez::deviceInterface,
                                                          QStringLiteral("Disconnect"));
    pending.push_back(bus_.asyncCall(message, static_cast<int>(options_.exitTimeout.count())));
  }
  for (QDBusPendingCall& call : pending) call.waitForFinished();  // each bounded by its timeout
  QDBusConnection::disconnectFromBus(busName);
}

// ---- Bus and service ----------------------------------------------------

void BluezBleCentral::call(const QString& path, const QString& interface, const QString& method,
                           const QVariantList& arguments, std::chrono::milliseconds timeout, Reply onReply) {
  QDBusMessage message = QDBusMessage::createMethodCall(bluezService, path, interface, method);
  message.setArguments(arguments);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, static_cast<int>(timeout.count())), this);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, onReply = std::move(onReply)] {
    watcher->deleteLater();
    const QDBusMessage reply = watcher->reply();
    guarded([&] { onReply(reply); });
  });
}

void BluezBleCentral::later(std::function<void()> action) {
  QTimer::singleShot(0, this, [action = std::move(action)] { guarded(action); });
}

void BluezBleCentral::reportLater(const QString& text) {
  later([text] { reportError(text); });
}

void BluezBleCentral::refusing(const std::function<void()>& request) {
  try {
    request();
  } catch (const std::exception& refusal) {
    reportLater(QString::fromStdString(refusal.what()));
  }
}

void BluezBleCentral::loadObjects(bool first) {
  call(QStringLiteral("/"), objectManager, QStringLiteral("GetManagedObjects"), {}, options_.serviceTimeout,
       [this, first](const QDBusMessage& reply) {
         if (isError(reply)) {
           if (bluez::isNoAnswer(reply.errorName())) {
             if (first) {
               logLine(QStringLiteral(
                   "Bluetooth: the Bluetooth service (bluetoothd) does not answer; requests fail until it does"));
             }
             QTimer::singleShot(options_.serviceTimeout, this, [this] { loadObjects(false); });
           } else if (bluez::meansNotRunning(reply.errorName())) {
             service_ = Service::Down;
             if (first) {
               logLine(QStringLiteral("Bluetooth: the Bluetooth service (bluetoothd) is not running (%1); requests "
                                      "fail until it runs")
                           .arg(bluez::reason(reply, options_.serviceTimeout)));
             }
           } else {
             logLine(QStringLiteral("Bluetooth: the Bluetooth service cannot be reached: %1")
                         .arg(bluez::reason(reply, options_.serviceTimeout)));
           }
           return;
         }
         service_ = Service::Up;
         objects_.clear();
         populating_ = true;
         const ObjectMap objects = managedObjects(reply);
         for (auto it = objects.cbegin(); it != objects.cend(); ++it) {
           objects_.interfacesAdded(it.key().path(), it.value());
         }
         populating_ = false;
         // Only at the first answer: a bluetoothd that starts again adds its
         // adapters a moment after it takes its name, and says so.
         if (objects_.adapters().empty() && !answeredOnce_) {
           logLine(QStringLiteral("Bluetooth: no Bluetooth adapter found; requests fail until one is plugged in"));
         }
         for (const auto& [path, adapter] : objects_.adapters()) {
           if (!adapter.powered) logLine(QStringLiteral("Bluetooth: adapter %1 is switched off").arg(adapter.name));
         }
         answeredOnce_ = true;
         reconcileDiscovery();
         findWaiting();
       });
}

void BluezBleCentral::serviceGone() {
  service_ = Service::Down;
  reportError(QStringLiteral("Bluetooth: the Bluetooth service (bluetoothd) has gone; every link has ended"));
  std::vector<Link*> ending;
  for (auto& [id, link] : links_) ending.push_back(link.get());
  for (Link* link : ending) {
    dropWrites(*link, QStringLiteral("the Bluetooth service has gone"));
    end(*link);
  }
  objects_.clear();
  discovery_.clear();
}

void BluezBleCentral::serviceBack() {
  logLine(QStringLiteral("Bluetooth: the Bluetooth service (bluetoothd) is running"));
  // Requests from now on wait for its objects, as at start.
  if (service_ == Service::Down) service_ = Service::Unknown;
  loadObjects(false);
}

// ---- Signals from bluetoothd --------------------------------------------

void BluezBleCentral::onInterfacesAdded(const QDBusMessage& message) {
  guarded([&] {
    if (message.signature() != QLatin1String("oa{sa{sv}}")) return;
    const QString path = message.arguments().value(0).value<QDBusObjectPath>().path();
    const auto interfaces = qdbus_cast<bluez::InterfaceMap>(message.arguments().value(1).value<QDBusArgument>());
    objects_.interfacesAdded(path, interfaces);
    if (interfaces.contains(bluez::deviceInterface)) findWaiting();  // a device a connect waits for may be back
  });
}

void BluezBleCentral::onInterfacesRemoved(const QDBusMessage& message) {
  guarded([&] {
    if (message.signature() != QLatin1String("oas")) return;
    const QString path = message.arguments().value(0).value<QDBusObjectPath>().path();
    objects_.interfacesRemoved(path, message.arguments().value(1).toStringList());
  });
}

void BluezBleCentral::onPropertiesChanged(const QDBusMessage& message) {
  guarded([&] {
    if (message.signature() != QLatin1String("sa{sv}as")) return;
    const auto changed = qdbus_cast<QVariantMap>(message.arguments().value(1).value<QDBusArgument>());
    objects_.propertiesChanged(message.path(), message.arguments().value(0).toString(), changed,
                               message.arguments().value(2).toStringList());
  });
}

// ---- Discovery ----------------------------------------------------------

bool BluezBleCentral::discoveryWanted() const {
  if (scanWanted_) return true;
  // A connect whose device bluetoothd has forgotten needs to hear it again.
  for (const auto& [id, link] : links_) {
    if (link->state == LinkState::Finding) return true;
  }
  return false;
}

void BluezBleCentral::startScan() {
  scanWanted_ = true;
  scanAnnounced_ = false;
  if (service_ == Service::Down || (knowsObjects() && objects_.adapters().empty())) {
    const QString why = service_ == Service::Up ? QStringLiteral("no Bluetooth adapter")
                                                : QStringLiteral("the Bluetooth service (bluetoothd) is not running");
    later([why] { throw std::runtime_error(("Bluetooth: scanning not started: " + why).toStdString()); });
    return;
  }
  reconcileDiscovery();
}

void BluezBleCentral::stopScan() {
  scanWanted_ = false;
  reconcileDiscovery();
  later([] { logLine(QStringLiteral("Bluetooth: scanning stopped")); });
}

bool BluezBleCentral::powered(const QString& adapterPath) const {
  const bluez::BluezObjects::Adapter* adapter = objects_.adapter(adapterPath);
  return adapter && adapter->powered;
}

// Brings every adapter's discovery to what is wanted now. Runs after every
// request and every answer, so any sequence of starts and stops ends in the
// state last asked for, one call at a time per adapter. An adapter that is
// switched off is left alone: bluetoothd ended every discovery on it.
void BluezBleCentral::reconcileDiscovery() {
  if (service_ != Service::Up) return;
  const bool want = discoveryWanted();
  for (const auto& [path, adapter] : objects_.adapters()) {
    AdapterDiscovery& state = discovery_[path];
    if (state.busy || state.retryPending || state.ours == want || !adapter.powered) continue;
    if (want) {
      startDiscovery(path);
    } else {
      endDiscovery(path);
    }
  }
}

// Ends this service's discovery session on the adapter, then brings it to
// what is wanted. An error means none was running.
void BluezBleCentral::endDiscovery(const QString& adapterPath) {
  discovery_[adapterPath].busy = true;
  call(adapterPath, bluez::adapterInterface, QStringLiteral("StopDiscovery"), {}, options_.serviceTimeout,
       [this, adapterPath](const QDBusMessage&) {
         if (const auto it = discovery_.find(adapterPath); it != discovery_.end()) {
           it->second.busy = false;
           it->second.ours = false;
           it->second.confirming = false;
         }
         reconcileDiscovery();
       });
}

void BluezBleCentral::startDiscovery(const QString& adapterPath) {
  discovery_[adapterPath].busy = true;
  // Without an RSSI threshold BlueZ hides RSSI changes under 8 dB, and
  // without DuplicateData it reports a device once: a device right there
  // would be taken for switched off.
  const QVariantMap filter{
      {QStringLiteral("Transport"), QStringLiteral("le")},
      {QStringLiteral("RSSI"), QVariant::fromValue<qint16>(-127)},
      {QStringLiteral("DuplicateData"), true},
  };
  call(adapterPath, bluez::adapterInterface, QStringLiteral("SetDiscoveryFilter"), {filter}, options_.serviceTimeout,
       [this, adapterPath](const QDBusMessage& filtered) {
         if (isError(filtered)) {
           discoveryRefused(adapterPath, filtered);
           return;
         }
         if (!discovery_.count(adapterPath)) return;  // it went away meanwhile, or bluetoothd did
         call(adapterPath, bluez::adapterInterface, QStringLiteral("StartDiscovery"), {}, options_.serviceTimeout,
              [this, adapterPath](const QDBusMessage& started) {
                const auto it = discovery_.find(adapterPath);
                if (it == discovery_.end()) return;
                const bool inProgress = started.errorName() == QLatin1String("org.bluez.Error.InProgress");
                if (isError(started) && !inProgress) {
                  discoveryRefused(adapterPath, started);
                  return;
                }
                AdapterDiscovery& state = it->second;
                state.busy = false;
                state.ours = true;
                // "In progress": ours already, or the kernel refused (a start
                // while it still stops the last one) and bluetoothd dropped
                // the session. Only Discovering tells which.
                if (const bluez::BluezObjects::Adapter* adapter = objects_.adapter(adapterPath);
                    inProgress && (!adapter || !adapter->discovering)) {
                  state.confirming = true;
                  QTimer::singleShot(options_.discoveryConfirm, this,
                                     [this, adapterPath] { guarded([&] { confirmDiscovery(adapterPath); }); });
                }
                state.failures = 0;
                state.lastFailure.clear();
                if (scanWanted_ && !scanAnnounced_) {
                  scanAnnounced_ = true;
                  logLine(QStringLiteral("Bluetooth: scanning started on %1").arg(bluez::nodeName(adapterPath)));
                }
                reconcileDiscovery();
              });
       });
}

// A refused start is tried again after a pause that doubles up to retryMax,
// and a reason is reported once until it changes: an adapter that refuses
// for as long as it is off or busy costs a call now and then, not a flood.
void BluezBleCentral::discoveryRefused(const QString& adapterPath, const QDBusMessage& reply) {
  const QString why = bluez::reason(reply, options_.serviceTimeout);
  const QString line = QStringLiteral("Bluetooth: scanning on %1 failed: %2").arg(bluez::nodeName(adapterPath), why);
  const auto it = discovery_.find(adapterPath);
  if (it == discovery_.end()) {  // the adapter or bluetoothd went away meanwhile: nothing to retry
    reportError(line);
    return;
  }
  AdapterDiscovery& state = it->second;
  state.busy = false;
  state.ours = false;
  if (!powered(adapterPath)) return;  // said once; it starts again when switched on
  const std::chrono::milliseconds pause =
      std::min(options_.retryMax, options_.restartDiscoveryAfter * (std::int64_t{1} << std::min(state.failures, 16)));
  ++state.failures;
  state.retryPending = true;
  QTimer::singleShot(pause, this, [this, adapterPath] {
    guarded([&] {
      if (const auto it = discovery_.find(adapterPath); it != discovery_.end()) it->second.retryPending = false;
      reconcileDiscovery();
    });
  });
  if (why == state.lastFailure) return;
  state.lastFailure = why;
  reportError(line);
}

void BluezBleCentral::confirmDiscovery(const QString& adapterPath) {
  const auto it = discovery_.find(adapterPath);
  if (it == discovery_.end() || !it->second.confirming) return;
  it->second.confirming = false;
  const bluez::BluezObjects::Adapter* adapter = objects_.adapter(adapterPath);
  if (!it->second.ours || !adapter || adapter->discovering || !adapter->powered) return;
  logLine(
      QStringLiteral("Bluetooth: discovery on %1 did not start; starting it again").arg(bluez::nodeName(adapterPath)));
  // Its session may be gone or stuck: end it, whichever, and start anew.
  endDiscovery(adapterPath);
}

void BluezBleCentral::onDiscoveringChanged(const QString& adapterPath, bool discovering) {
  const auto it = discovery_.find(adapterPath);
  if (it == discovery_.end()) return;
  if (discovering) {
    it->second.confirming = false;
    return;
  }
  if (!it->second.ours || it->second.busy || !powered(adapterPath)) return;
  // bluetoothd keeps a discovery going across the kernel's scan cycles and
  // ends it when the adapter is switched off; should it end otherwise, the
  // state check would soon take every device for switched off. Ending the
  // session and starting anew gets it going at once.
  if (!discoveryWanted()) return;
  logLine(QStringLiteral("Bluetooth: discovery on %1 stopped without being asked; starting it again")
              .arg(bluez::nodeName(adapterPath)));
  it->second.busy = true;  // nothing else until it is ended
  QTimer::singleShot(options_.restartDiscoveryAfter, this,
                     [this, adapterPath] { guarded([&] { endDiscovery(adapterPath); }); });
}

// Switched off (rfkill, the desktop's switch), an adapter ends its
// discoveries and links and refuses every call; bluetoothd never answers a
// Connect that was under way. Switched on again, it serves as before.
void BluezBleCentral::onPoweredChanged(const QString& adapterPath, bool on) {
  const QString name = bluez::nodeName(adapterPath);
  if (const auto it = discovery_.find(adapterPath); it != discovery_.end()) {
    // Switched off, bluetoothd dropped every session; past refusals are moot.
    const bool busy = it->second.busy;
    it->second = AdapterDiscovery{};
    it->second.busy = busy;
  }
  if (populating_) return;
  logLine(on ? QStringLiteral("Bluetooth: adapter %1 is switched on").arg(name)
             : QStringLiteral("Bluetooth: adapter %1 is switched off").arg(name));
  if (on) {
    reconcileDiscovery();
    findWaiting();
    return;
  }
  std::vector<QString> attempts;
  for (const auto& [id, link] : links_) {
    if ((link->state == LinkState::Connecting || link->state == LinkState::Resolving) &&
        bluez::parentPath(link->devicePath) == adapterPath) {
      attempts.push_back(id);
    }
  }
  for (const QString& id : attempts) {
    if (Link* attempt = link(id)) refusedBecause(*attempt, QStringLiteral("switched off"));
  }
}

void BluezBleCentral::onAdvertisement(const QString& devicePath) {
  const bluez::BluezObjects::Device* device = objects_.device(devicePath);
  if (device && device->rssi) {
    if (Link* waiting = link(device->address); waiting && waiting->state == LinkState::Finding) find(*waiting);
    // Only what is heard during a discovery of ours: a device that bluetoothd
    // merely remembers (as its objects are read) is no advertisement.
    // bluetoothd may pass on the first report before it answers StartDiscovery.
    const auto discovery = discovery_.find(device->adapterPath);
    if (!scanWanted_ || populating_ || discovery == discovery_.end() ||
        !(discovery->second.ours || discovery->second.busy))
      return;
    deliverScanResult(QVariantMap{{QStringLiteral("name"), device->name},
                                  {QStringLiteral("deviceId"), device->address},
                                  {QStringLiteral("rssi"), *device->rssi}});
  }
}

// ---- Links --------------------------------------------------------------

BluezBleCentral::Link* BluezBleCentral::link(const QString& deviceId) const {
  const auto it = links_.find(deviceId);
  return it == links_.end() ? nullptr : it->second.get();
}

BluezBleCentral::Link* BluezBleCentral::linkOnPath(const QString& devicePath) const {
  for (const auto& [id, link] : links_) {
    if (link->devicePath == devicePath) return link.get();
  }
  return nullptr;
}

std::function<BluezBleCentral::Link*()> BluezBleCentral::handle(const Link& link) const {
  return [this, id = link.deviceId, generation = link.generation]() -> Link* {
    Link* current = this->link(id);
    return current && current->generation == generation ? current : nullptr;
  };
}

QString BluezBleCentral::onAdapter(const Link& link, const QString& why) const {
  if (link.devicePath.isEmpty()) return why;
  return bluez::nodeName(bluez::parentPath(link.devicePath)) + QStringLiteral(": ") + why;
}

BluezBleCentral::Link& BluezBleCentral::newLink(const QString& deviceId) {
  auto created = std::make_unique<Link>();
  Link& link = *created;
  link.deviceId = deviceId;
  link.generation = nextGeneration_++;
  link.deadline.setSingleShot(true);
  QObject::connect(&link.deadline, &QTimer::timeout, this, [this, current = handle(link)] {
    guarded([&] {
      Link* link = current();
      if (!link) return;
      if (link->state == LinkState::Finding && service_ != Service::Up) {
        fail(*link, QStringLiteral("the Bluetooth service (bluetoothd) does not answer"));
      } else if (link->state == LinkState::Finding) {
        fail(*link, QStringLiteral("not found within %1 s (out of range or switched off)")
                        .arg(options_.connectTimeout.count() / 1000.0));
      } else if (link->state == LinkState::Closing) {
        end(*link);  // bluetoothd never said the link went down: give it up all the same
      } else {
        fail(*link, onAdapter(*link, bluez::noAnswerWithin(options_.connectTimeout)));
      }
    });
  });
  links_[deviceId] = std::move(created);
  return link;
}

void BluezBleCentral::connect(const QString& deviceId) {
  if (Link* existing = link(deviceId)) {
    // Every request is answered by an event: an open link answers at once, a
    // link being set up with its outcome.
    if (existing->state == LinkState::Ready) {
      announceConnected(*existing);
    } else if (existing->state == LinkState::Closing) {
      later([deviceId] {
        throw std::runtime_error(QStringLiteral("Bluetooth: %1 is still disconnecting; connect it again afterwards")
                                     .arg(deviceId)
                                     .toStdString());
      });
    }
    return;
  }
  Link& created = newLink(deviceId);
  created.deadline.start(options_.connectTimeout);
  if (service_ == Service::Down) {
    fail(created, QStringLiteral("the Bluetooth service (bluetoothd) is not running"));
    return;
  }
  if (knowsObjects()) find(created);  // otherwise once bluetoothd has answered
}

void BluezBleCentral::findWaiting() {
  std::vector<QString> waiting;
  for (const auto& [id, link] : links_) {
    if (link->state == LinkState::Finding) waiting.push_back(id);
  }
  for (const QString& id : waiting) {
    if (Link* found = link(id)) find(*found);  // an earlier one may have failed and ended
  }
}

// Looks for an adapter that hears the device: one with room for another
// link first, then the one that hears it strongest. A device that bluetoothd
// has forgotten (it drops one seen only in discovery about 30 s after
// discovery ends) is waited for while a discovery of this service runs.
void BluezBleCentral::find(Link& link) {
  if (link.state != LinkState::Finding || !knowsObjects()) return;
  if (objects_.adapters().empty()) {
    fail(link, QStringLiteral("no Bluetooth adapter"));
    return;
  }
  QStringList off;
  for (const auto& [adapterPath, adapter] : objects_.adapters()) {
    if (!adapter.powered) off << adapter.name + QStringLiteral(": switched off");
  }
  if (off.size() == static_cast<qsizetype>(objects_.adapters().size())) {
    fail(link, off.join(QStringLiteral("; ")));
    return;
  }
  QString best;
  std::tuple<bool, std::size_t, int> bestKey{};
  bool heardByAnUntried = false;
  for (const auto& [adapterPath, adapter] : objects_.adapters()) {
    if (!adapter.powered) continue;
    const QString path = objects_.devicePath(adapterPath, link.deviceId);
    if (path.isEmpty() || linkOnPath(path) || link.refusals.count(adapter.name)) continue;
    heardByAnUntried = true;
    const std::size_t links = linksOn(adapterPath);
    const auto full = fullAt_.find(adapterPath);
    const int rssi = objects_.device(path)->rssi.value_or(-127);
    const std::tuple<bool, std::size_t, int> key{full != fullAt_.end() && links >= full->second, links, -rssi};
    if (best.isEmpty() || key < bestKey) {
      best = path;
      bestKey = key;
    }
  }
  if (!best.isEmpty()) {
    link.devicePath = best;
    advance(link);
  } else if (!heardByAnUntried && !link.refusals.empty()) {
    // Every adapter that hears the device has refused it.
    QStringList reasons;
    for (const auto& [adapter, why] : link.refusals) reasons << adapter + QStringLiteral(": ") + why;
    fail(link, reasons.join(QStringLiteral("; ")));
    return;
  }
  reconcileDiscovery();  // keeps a discovery running while the device is looked for
}

std::size_t BluezBleCentral::linksOn(const QString& adapterPath) const {
  return static_cast<std::size_t>(std::count_if(links_.begin(), links_.end(), [&](const auto& entry) {
    const Link& other = *entry.second;
    return other.state != LinkState::Finding && other.devicePath.startsWith(adapterPath + QLatin1Char('/'));
  }));
}

void BluezBleCentral::advance(Link& link) {
  const bluez::BluezObjects::Device* device = objects_.device(link.devicePath);
  if (!device) return;
  if (link.state == LinkState::Finding) {
    link.state = LinkState::Connecting;
    call(link.devicePath, bluez::deviceInterface, QStringLiteral("Connect"), {},
         std::chrono::milliseconds(msLeft(link.deadline)),
         [this, current = handle(link), attempt = link.attempt](const QDBusMessage& reply) {
           Link* link = current();
           if (!link || link->state != LinkState::Connecting || link->attempt != attempt) return;
           if (isError(reply) && reply.errorName() != QLatin1String("org.bluez.Error.AlreadyConnected")) {
             refused(*link, reply);
             return;
           }
           link->state = LinkState::Resolving;
           readLinkState(*link);
         });
    return;
  }
  if (link.state != LinkState::Resolving || !device->linked()) return;
  // "connected" only once the service and its data characteristic are known,
  // so that indications and writes work at once.
  const QString characteristic =
      objects_.characteristicPath(link.devicePath, kavrelServiceUuid, kavrelCharacteristicUuid);
  if (!device->servicesResolved || characteristic.isEmpty()) {
    if (link.gattAsked) {
      if (device->servicesResolved) {
        fail(link, QStringLiteral("the device has no service %1 with its data characteristic").arg(kavrelServiceUuid));
      }
      return;
    }
    // Its GATT objects may be there unannounced (a cache, or a daemon that
    // does not signal them): ask once, when resolved or after a while.
    link.gattAsked = true;
    const auto ask = [this, current = handle(link)] {
      if (Link* waiting = current(); waiting && waiting->state == LinkState::Resolving) readGatt(*waiting);
    };
    if (device->servicesResolved) {
      ask();
    } else {
      QTimer::singleShot(std::min<std::chrono::milliseconds>(gattGrace, options_.connectTimeout / 3), this,
                         [ask] { guarded(ask); });
    }
    return;
  }
  link.state = LinkState::Ready;
  link.deadline.stop();
  announceConnected(link);
}

// Said in a later event, and only if the link is still up then: a link that
// ended meanwhile has its "disconnected" on the way, and one outcome is all
// the model may see.
void BluezBleCentral::announceConnected(const Link& link) {
  later([this, current = handle(link)] {
    if (const Link* ready = current(); ready && ready->state == LinkState::Ready) {
      deliverConnection(ready->deviceId, ConnectionState::Connected);
    }
  });
}

// bluetoothd answers Connect once the link is up, but it may never signal
// `Connected` (when the ATT channel came up before the kernel's connected
// event it logs "already connected" and stays silent): the answer is
// confirmed by reading the properties.
void BluezBleCentral::readLinkState(Link& link) {
  call(link.devicePath, propertiesInterface, QStringLiteral("GetAll"), {bluez::deviceInterface},
       options_.serviceTimeout, [this, current = handle(link)](const QDBusMessage& reply) {
         Link* link = current();
         if (!link || link->state != LinkState::Resolving) return;
         if (!isError(reply) && reply.signature() == QLatin1String("a{sv}")) {
           const auto all = qdbus_cast<QVariantMap>(reply.arguments().value(0).value<QDBusArgument>());
           // Only the link's state: the rest (RSSI, name) is no advertisement.
           QVariantMap state;
           for (const QString& key : {QStringLiteral("Connected"), QStringLiteral("ServicesResolved")}) {
             if (all.contains(key)) state.insert(key, all.value(key));
           }
           objects_.propertiesChanged(link->devicePath, bluez::deviceInterface, state, {});
           link = current();  // the change may have moved it on
           if (!link || link->state != LinkState::Resolving) return;
         }
         const bluez::BluezObjects::Device* device = objects_.device(link->devicePath);
         if (!device || !device->linked()) {
           wentDown(*link);
           return;
         }
         advance(*link);
       });
}

void BluezBleCentral::readGatt(Link& link) {
  call(QStringLiteral("/"), objectManager, QStringLiteral("GetManagedObjects"), {}, options_.serviceTimeout,
       [this, current = handle(link)](const QDBusMessage& reply) {
         Link* link = current();
         if (!link || link->state != LinkState::Resolving) return;
         if (const ObjectMap objects = managedObjects(reply); !objects.isEmpty()) {
           for (auto it = objects.cbegin(); it != objects.cend(); ++it) {
             // Only the device's GATT objects: nothing else is news, and no
             // device may look heard again.
             if (!it.key().path().startsWith(link->devicePath + QLatin1Char('/'))) continue;
             bluez::InterfaceMap gatt;
             for (const QString& interface : {bluez::serviceInterface, bluez::characteristicInterface}) {
               if (it.value().contains(interface)) gatt.insert(interface, it.value().value(interface));
             }
             objects_.interfacesAdded(it.key().path(), gatt);
           }
           if (const auto* device = objects_.device(link->devicePath);
               device && device->linked() &&
               !objects_.characteristicPath(link->devicePath, kavrelServiceUuid, kavrelCharacteristicUuid).isEmpty()) {
             objects_.markResolved(link->devicePath);
           }
         }
         advance(*link);
       });
}

// What bluetoothd says when it refuses a link is about that adapter and its
// radio (no free link slot, an aborted attempt, no answer): the same request
// goes on to the next adapter that hears the device, within its deadline.
void BluezBleCentral::refused(Link& link, const QDBusMessage& reply) {
  refusedBecause(link, bluez::reason(reply, options_.connectTimeout));
}

void BluezBleCentral::refusedBecause(Link& link, const QString& why) {
  const QString adapterPath = bluez::parentPath(link.devicePath);
  // An adapter that refuses while it holds links of ours may have no slot
  // left: others with room come first until one of those links ends.
  if (const std::size_t others = linksOn(adapterPath) - 1; others > 0) fullAt_[adapterPath] = others;
  link.refusals[bluez::nodeName(adapterPath)] = why;
  lookAgain(link);
}

// Back to finding an adapter for the device; a late answer for the attempt
// before is stale.
void BluezBleCentral::lookAgain(Link& link) {
  link.state = LinkState::Finding;
  link.devicePath.clear();
  link.gattAsked = false;
  ++link.attempt;
  find(link);
}

// A link that goes down while it is being set up is tried once more on the
// same adapter: a link left over from before bluetoothd restarted (the
// kernel keeps it, bluetoothd adopts it and then drops it) answers a
// Connect at once and goes down a moment later.
void BluezBleCentral::wentDown(Link& link) {
  const QString why = QStringLiteral("the link went down while it was being set up");
  if (link.droppedInSetUp++ > 0) {
    refusedBecause(link, why);
    return;
  }
  lookAgain(link);
}

void BluezBleCentral::onDeviceChanged(const QString& devicePath) {
  Link* link = linkOnPath(devicePath);
  const bluez::BluezObjects::Device* device = objects_.device(devicePath);
  if (!link || !device) return;
  switch (link->state) {
    case LinkState::Resolving:
      if (!device->linked()) {
        wentDown(*link);
      } else {
        advance(*link);
      }
      break;
    case LinkState::Ready:
      if (!device->linked()) {
        dropWrites(*link, QStringLiteral("the link went down"));
        end(*link);
      }
      break;
    case LinkState::Closing:
      if (!device->linked()) end(*link);
      break;
    default: break;
  }
}

void BluezBleCentral::onDeviceRemoved(const QString& devicePath) {
  Link* link = linkOnPath(devicePath);
  if (!link) return;
  if (link->state == LinkState::Closing) {
    end(*link);
    return;
  }
  const QString adapterPath = bluez::parentPath(devicePath);
  if (!objects_.adapter(adapterPath)) {
    fail(*link, QStringLiteral("adapter %1 was removed").arg(bluez::nodeName(adapterPath)));
  } else if (link->state == LinkState::Ready) {
    // Its adapter may be on its way out too (unplugged): name it either way.
    fail(*link, QStringLiteral("bluetoothd removed the device from adapter %1").arg(bluez::nodeName(adapterPath)));
  } else {
    // Forgotten while being connected: look for it again within the deadline.
    lookAgain(*link);
  }
}

void BluezBleCentral::fail(Link& link, const QString& why) {
  if (link.state == LinkState::Closing) return;
  reportLater(QStringLiteral("Bluetooth: connection to %1 failed: %2").arg(link.deviceId, why));
  const bluez::BluezObjects::Device* device = objects_.device(link.devicePath);
  if (device && link.state != LinkState::Finding && service_ == Service::Up) {
    // Best effort: a half-open link would keep the device from advertising.
    call(link.devicePath, bluez::deviceInterface, QStringLiteral("Disconnect"), {}, options_.serviceTimeout,
         [](const QDBusMessage&) {});
  }
  dropWrites(link, QStringLiteral("the connection failed"));
  end(link);
}

void BluezBleCentral::end(Link& link) {
  const QString id = link.deviceId;
  const auto it = links_.find(id);
  // Not destroyed here: this may run inside the link's own deadline.
  it->second->deadline.stop();
  retired_.push_back(std::move(it->second));
  links_.erase(it);  // `link` is no longer reachable from here on
  if (retired_.size() == 1) later([this] { retired_.clear(); });
  reconcileDiscovery();
  later([this, id] { deliverConnection(id, ConnectionState::Disconnected); });
}

void BluezBleCentral::dropWrites(Link& link, const QString& why) {
  const std::size_t dropped = link.writes.size();
  link.writes.clear();
  if (dropped > 0) {
    reportLater(QStringLiteral("Bluetooth: %1 write(s) to %2 dropped: %3").arg(dropped).arg(link.deviceId, why));
  }
}

void BluezBleCentral::disconnect(const QString& deviceId) {
  Link* existing = link(deviceId);
  if (!existing || existing->state == LinkState::Finding) {
    if (existing) end(*existing);
    // Nothing of ours to take down; the caller relies on the event all the same.
    if (!existing) later([this, deviceId] { deliverConnection(deviceId, ConnectionState::Disconnected); });
    return;
  }
  if (existing->state == LinkState::Closing) return;
  dropWrites(*existing, QStringLiteral("disconnecting"));
  existing->state = LinkState::Closing;
  existing->deadline.start(options_.writeTimeout);
  call(existing->devicePath, bluez::deviceInterface, QStringLiteral("Disconnect"), {}, options_.writeTimeout,
       [this, current = handle(*existing)](const QDBusMessage&) {
         // Whatever the answer, the link is given up.
         if (Link* link = current()) end(*link);
       });
}

BluezBleCentral::Link& BluezBleCentral::readyLink(const QString& deviceId, const QString& serviceUuid,
                                                  const QString& request) const {
  Link* found = link(deviceId);
  if (!found || found->state != LinkState::Ready || serviceUuid.compare(kavrelServiceUuid, Qt::CaseInsensitive) != 0) {
    throw std::runtime_error(QStringLiteral("Bluetooth: %1 %2 failed: not connected to service %3")
                                 .arg(request, deviceId, serviceUuid)
                                 .toStdString());
  }
  return *found;
}

// A device can drop its GATT service while connected (bluetoothd then
// removes the objects): the link stays, the request fails.
QString BluezBleCentral::characteristicOf(const Link& ready, const QString& serviceUuid,
                                          const QString& characteristicUuid, const QString& request) const {
  const QString path = objects_.characteristicPath(ready.devicePath, serviceUuid, characteristicUuid);
  if (path.isEmpty()) {
    throw std::runtime_error(QStringLiteral("Bluetooth: %1 %2 failed: the device has no characteristic %3")
                                 .arg(request, ready.deviceId, characteristicUuid)
                                 .toStdString());
  }
  return path;
}

// A request that fails is reported once it has returned, never thrown at its
// caller: the caller has moved on (a test print goes on to the next device).
void BluezBleCentral::enableIndications(const QString& deviceId, const QString& serviceUuid,
                                        const QString& characteristicUuid) {
  refusing([&] {
    const QString request = QStringLiteral("enabling indications on");
    Link& ready = readyLink(deviceId, serviceUuid, request);
    const QString path = characteristicOf(ready, serviceUuid, characteristicUuid, request);
    ready.indicating.insert(path);
    call(path, bluez::characteristicInterface, QStringLiteral("StartNotify"), {}, options_.writeTimeout,
         [this, deviceId](const QDBusMessage& reply) {
           if (isError(reply) && reply.errorName() != QLatin1String("org.bluez.Error.InProgress")) {
             throw std::runtime_error(QStringLiteral("Bluetooth: enabling indications on %1 failed: %2")
                                          .arg(deviceId, bluez::reason(reply, options_.writeTimeout))
                                          .toStdString());
           }
         });
  });
}

void BluezBleCentral::onValue(const QString& characteristicPath, const QByteArray& value) {
  const bluez::BluezObjects::Characteristic* characteristic = objects_.characteristic(characteristicPath);
  if (!characteristic) return;
  for (const auto& [id, link] : links_) {
    if (link->state == LinkState::Ready && link->indicating.count(characteristicPath)) {
      deliverValue(id, characteristic->uuid, value);
      return;
    }
  }
}

void BluezBleCentral::writeWithResponse(const QString& deviceId, const QString& serviceUuid,
                                        const QString& characteristicUuid, const QByteArray& value) {
  refusing([&] {
    const QString request = QStringLiteral("write to");
    Link& ready = readyLink(deviceId, serviceUuid, request);
    const QString path = characteristicOf(ready, serviceUuid, characteristicUuid, request);
    ready.writes.push_back({path, value});
    writeNext(ready);
  });
}

// One write at a time per device, so that they arrive in order and none is
// refused for an earlier one that bluetoothd still holds (it keeps one write
// per characteristic until the device answers or its ATT timeout drops the
// link). A write slower than writeTimeout is reported once; the next one
// goes out when bluetoothd has answered it.
void BluezBleCentral::writeNext(Link& link) {
  if (link.writing || link.writes.empty() || link.state != LinkState::Ready) return;
  const Write next = link.writes.front();
  link.writes.pop_front();
  link.writing = true;
  struct Outcome {
    bool answered = false;
    bool late = false;
  };
  auto outcome = std::make_shared<Outcome>();
  const QVariantMap options{{QStringLiteral("type"), QStringLiteral("request")}};
  call(next.characteristicPath, bluez::characteristicInterface, QStringLiteral("WriteValue"), {next.value, options},
       options_.writeAnswerTimeout,
       [this, id = link.deviceId, current = handle(link), outcome](const QDBusMessage& reply) {
         outcome->answered = true;
         if (Link* link = current()) {
           link->writing = false;
           writeNext(*link);
         }
         // Reported even when the link has ended meanwhile: this write is lost.
         if (isError(reply) && !outcome->late) {
           reportError(QStringLiteral("Bluetooth: write to %1 failed: %2")
                           .arg(id, bluez::reason(reply, options_.writeAnswerTimeout)));
         }
       });
  QTimer::singleShot(options_.writeTimeout, this, [this, id = link.deviceId, outcome] {
    if (outcome->answered) return;
    outcome->late = true;
    reportError(QStringLiteral("Bluetooth: write to %1: no answer within %2 s; the next write waits for it")
                    .arg(id)
                    .arg(options_.writeTimeout.count() / 1000.0));
  });
}

}  // namespace platform
