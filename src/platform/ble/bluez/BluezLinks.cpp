// Links from the connect to their end: finding an adapter, connecting,
// confirming, resolving the service, and ending.
#include "platform/ble/bluez/BluezLinks.h"

#include <QVariantMap>

#include <algorithm>

#include "platform/ble/KavrelGatt.h"
#include "platform/ble/bluez/AdapterChoice.h"
#include "platform/ble/bluez/BluezReplies.h"
#include "platform/ble/bluez/BluezWire.h"
#include "platform/errors/ErrorHandler.h"
#include "platform/time/ReportLater.h"

namespace platform::bluez {
namespace {

// How long a connected device may take to say its services are resolved
// before its GATT objects are looked up directly.
constexpr std::chrono::milliseconds gattGrace{3000};

// Whether bluetoothd's reason for a refused Connect is an attempt that
// failed to be made, which a new attempt may get through: an aborted or
// failed establishment, or a link that came up and dropped at once. An
// adapter that is off, lacks support, or cannot take another link refuses
// again however often it is asked.
bool passes(const QString& why) {
  static const char* const lasting[] = {"le-connection-adapter-not-powered",
                                        "le-connection-not-supported",
                                        "le-connection-invalid-arguments",
                                        "le-connection-concurrent-connection",
                                        "le-connection-already-connected",
                                        "Input/output error",
                                        "org.freedesktop.DBus.Error.UnknownObject",
                                        "org.bluez.Error.DoesNotExist",
                                        "org.bluez.Error.NotReady",
                                        "no answer within"};
  return std::none_of(std::begin(lasting), std::end(lasting),
                      [&](const char* reason) { return why.contains(QLatin1String(reason)); });
}

bool settingUp(LinkState state) {
  return state != LinkState::Finding && state != LinkState::Ready && state != LinkState::Closing;
}

}  // namespace

BluezLinks::BluezLinks(BluezBus& bus, BluezObjects& objects, Timers& timers, const Options& options, Listener listener)
    : bus_(bus), objects_(objects), timers_(timers), options_(options), listener_(std::move(listener)) {}

BluezLinks::~BluezLinks() = default;

BluezLinks::Link* BluezLinks::find(const QString& deviceId) const {
  const auto it = links_.find(deviceId);
  return it == links_.end() ? nullptr : it->second.get();
}

BluezLinks::Link* BluezLinks::onPath(const QString& devicePath) const {
  for (const auto& [id, link] : links_) {
    if (link->state != LinkState::Finding && link->devicePath == devicePath) return link.get();
  }
  return nullptr;
}

BluezLinks::Current BluezLinks::current(const Link& link) const {
  return [weak = std::weak_ptr<Link>(const_cast<Link&>(link).shared_from_this()), attempt = link.attempt.watch()] {
    auto alive = weak.lock();
    return alive && attempt ? alive : nullptr;
  };
}

bool BluezLinks::seeking() const {
  return std::any_of(links_.begin(), links_.end(),
                     [](const auto& entry) { return entry.second->state == LinkState::Finding; });
}

std::chrono::milliseconds BluezLinks::setUpLeft(const Link& link) const {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(link.setUpBy - timers_.clock().now());
  return std::max(left, std::chrono::milliseconds(1));
}

QString BluezLinks::onAdapter(const Link& link, const QString& why) const {
  if (link.state == LinkState::Finding) return why;
  return nodeName(parentPath(link.devicePath)) + QStringLiteral(": ") + why;
}

void BluezLinks::enter(Link& link, LinkState state) {
  link.state = state;
  const unsigned entered = ++link.entered;
  std::chrono::milliseconds wait = setUpLeft(link);
  if (state == LinkState::Ready) {
    link.deadline.stop();
    return;
  }
  if (state == LinkState::Closing) wait = options_.writeTimeout;
  if (state == LinkState::Resolving) wait = std::min({wait, gattGrace, options_.connectTimeout / 3});
  // An answer that came while the thread was busy is taken before the
  // deadline counts as missed; it may have moved the link on.
  link.deadline.start(wait, lifetime_.guard([this, weak = std::weak_ptr<Link>(link.shared_from_this()), entered] {
    bus_.takeWaiting();
    if (const auto alive = weak.lock(); alive && alive->entered == entered) expired(*alive);
  }));
}

void BluezLinks::expired(Link& link) {
  switch (link.state) {
    case LinkState::Finding:
      fail(link, bus_.presence() != BluezBus::Presence::Up
                     ? QStringLiteral("the Bluetooth service (bluetoothd) does not answer")
                     : QStringLiteral("not found within %1 s (out of range or switched off)")
                           .arg(options_.connectTimeout.count() / 1000.0));
      return;
    case LinkState::Closing: end(link); return;  // bluetoothd never said the link went down: give it up all the same
    case LinkState::Resolving:
      // Its GATT objects may be there unannounced (a cache, or a daemon that
      // does not signal them): asked for after a while.
      if (timers_.clock().now() < link.setUpBy) {
        readGatt(link);
        return;
      }
      break;
    default: break;
  }
  fail(link, onAdapter(link, noAnswerWithin(options_.connectTimeout)));
}

void BluezLinks::connect(const QString& deviceId) {
  if (Link* existing = find(deviceId)) {
    // Every request is answered by an event: an open link answers at once, a
    // link being set up with its outcome.
    if (existing->state == LinkState::Ready) {
      announce(*existing);
    } else if (existing->state == LinkState::Closing) {
      reportLater(QStringLiteral("Bluetooth: %1 is still disconnecting; connect it again afterwards").arg(deviceId));
    }
    return;
  }
  auto created = std::make_shared<Link>(deviceId, timers_.clock());
  links_[deviceId] = created;
  created->setUpBy = timers_.clock().now() + options_.connectTimeout;
  enter(*created, LinkState::Finding);
  if (const QString absent = bus_.absence(); !absent.isEmpty()) {
    fail(*created, absent);
    return;
  }
  look(*created);  // or once bluetoothd has answered
}

void BluezLinks::findWaiting() {
  std::vector<QString> waiting;
  for (const auto& [id, link] : links_) {
    if (link->state == LinkState::Finding) waiting.push_back(id);
  }
  for (const QString& id : waiting) {
    if (Link* link = find(id)) look(*link);  // an earlier one may have failed and ended
  }
}

void BluezLinks::onHeard(const QString& deviceId) {
  if (Link* waiting = find(deviceId); waiting && waiting->state == LinkState::Finding) look(*waiting);
}

std::size_t BluezLinks::linksOn(const QString& adapterPath) const {
  return static_cast<std::size_t>(std::count_if(links_.begin(), links_.end(), [&](const auto& entry) {
    const Link& other = *entry.second;
    return other.state != LinkState::Finding && parentPath(other.devicePath) == adapterPath;
  }));
}

// A device that bluetoothd has forgotten (it drops one seen only in
// discovery about 30 s after discovery ends) is waited for while a
// discovery of this service runs.
void BluezLinks::look(Link& link) {
  if (link.state != LinkState::Finding || !bus_.knowsObjects() || timers_.clock().now() < link.retryAt) return;
  std::vector<AdapterView> adapters;
  for (const auto& [adapterPath, adapter] : objects_.adapters()) {
    AdapterView view;
    view.name = adapter.name;
    view.powered = adapter.powered;
    view.offReason = adapter.offReason();
    view.devicePath = objects_.devicePath(adapterPath, link.deviceId);
    if (!view.devicePath.isEmpty()) {
      const std::optional<int> rssi = objects_.device(view.devicePath)->rssi;
      view.heard = rssi.has_value();
      view.rssi = rssi.value_or(-127);
      view.deviceTaken = onPath(view.devicePath) != nullptr;
    }
    view.links = linksOn(adapterPath);
    if (const auto full = fullAt_.find(adapterPath); full != fullAt_.end()) view.fullAt = full->second.links;
    adapters.push_back(view);
  }
  const AdapterChoice choice = chooseAdapter(adapters, link.refusals);
  if (choice.outcome == AdapterChoice::Outcome::Fail) {
    if (!link.refusals.empty() && retryLater(link)) return;
    fail(link, choice.why);
    return;
  }
  if (choice.outcome == AdapterChoice::Outcome::Connect) {
    link.devicePath = choice.devicePath;
    connectTo(link);
  }
  listener_.soughtChanged();
}

void BluezLinks::connectTo(Link& link) {
  enter(link, LinkState::Connecting);
  link.connectAnswered = false;
  link.gattFound = false;
  // A little longer than the deadline, which is what ends the attempt.
  bus_.call(link.devicePath, deviceInterface, QStringLiteral("Connect"), {}, setUpLeft(link) + std::chrono::seconds(1),
            lifetime_.guard([this, current = current(link)](const BusMessage& reply) {
              const auto link = current();
              if (!link || link->state != LinkState::Connecting) return;
              if (isError(reply) && reply.errorName() != QLatin1String("org.bluez.Error.AlreadyConnected")) {
                // bluetoothd goes on with a Connect it did not answer in time.
                if (isNoAnswer(reply.errorName())) callOff(*link);
                refused(*link, reason(reply, options_.connectTimeout));
                return;
              }
              linkUp(*link);
            }));
  listener_.connecting(parentPath(link.devicePath));
}

// bluetoothd answers Connect once the ATT channel is up, having marked the
// device connected just before (att_connect_cb in its device.c), but it may
// never signal `Connected` (when the ATT channel came up before the kernel's
// connected event it logs "already connected" and stays silent): the answer
// itself says the link is up. A link that went down since is signalled
// after the answer.
void BluezLinks::linkUp(Link& link) {
  enter(link, LinkState::Resolving);
  link.connectAnswered = true;
  const BluezObjects::Device* device = objects_.device(link.devicePath);
  link.connectedSaidAtAnswer = device ? device->connectedSaid : 0;
  progress(link);
}

bool BluezLinks::isUp(const Link& link, const BluezObjects::Device& device) {
  return device.linked() || (link.connectAnswered && device.connectedSaid == link.connectedSaidAtAnswer);
}

// "connected" only once the service and its data characteristic are known,
// so that indications and writes work at once.
void BluezLinks::progress(Link& link) {
  const BluezObjects::Device* device = objects_.device(link.devicePath);
  if (!device || !isUp(link, *device)) return;
  const bool known =
      !objects_.characteristicPath(link.devicePath, kavrelServiceUuid, kavrelCharacteristicUuid).isEmpty();
  if ((device->servicesResolved || link.gattFound) && known) {
    enter(link, LinkState::Ready);
    link.writes = writesTo(link);
    announce(link);
    return;
  }
  switch (link.state) {
    case LinkState::Resolving:
      if (device->servicesResolved) readGatt(link);
      return;
    case LinkState::AwaitingGatt:
      if (!device->servicesResolved) return;
      // bluetoothd may say so before it announces the objects (it sends its
      // pending signals object by object when a reply of its goes out
      // first): only a read made since is the answer.
      if (link.readResolved) {
        fail(link, QStringLiteral("the device has no service %1 with its data characteristic").arg(kavrelServiceUuid));
      } else {
        readGatt(link);
      }
      return;
    default: return;
  }
}

// Said in a later event, and only if the link is still up then: a link that
// ended meanwhile has its "disconnected" on the way, and one outcome is all
// the model may see.
void BluezLinks::announce(const Link& link) {
  timers_.soon(lifetime_.guard([this, current = current(link)] {
    if (const auto ready = current(); ready && ready->state == LinkState::Ready) listener_.connected(ready->deviceId);
  }));
}

// Only the device's own part of bluetoothd's tree, which in a crowded room
// is large: its child nodes by introspection, then the properties of each
// service and characteristic among them, one read after another. Nothing
// else is news, and no device may look heard again.
void BluezLinks::readGatt(Link& link) {
  const BluezObjects::Device* device = objects_.device(link.devicePath);
  link.readResolved = device && device->servicesResolved;
  enter(link, LinkState::ReadingGatt);
  link.gattReads = {{link.devicePath, QStringLiteral("service"), {}}};
  readNextGatt(link);
}

// An answer that comes once the link has moved on, or this has gone, is dropped.
void BluezLinks::readNextGatt(Link& link) {
  if (link.gattReads.empty()) {
    gattRead(link);
    return;
  }
  const GattRead read = link.gattReads.front();
  link.gattReads.pop_front();
  const auto reading = [current = current(link)]() -> std::shared_ptr<Link> {
    auto link = current();
    return link && link->state == LinkState::ReadingGatt ? link : nullptr;
  };
  if (!read.interface.isEmpty()) {
    bus_.readObject(read.path, read.interface, lifetime_.guard([this, reading] {
      if (const auto link = reading()) readNextGatt(*link);
    }));
    return;
  }
  bus_.call(read.path, introspectableInterface, QStringLiteral("Introspect"), {}, options_.serviceTimeout,
            lifetime_.guard([this, read, reading](const BusMessage& reply) {
              const auto link = reading();
              if (!link) return;
              const bool services = read.prefix == QLatin1String("service");
              if (!isError(reply)) {
                for (const QString& child : childNodes(introspection(reply))) {
                  if (!child.startsWith(read.prefix)) continue;
                  const QString path = read.path + QLatin1Char('/') + child;
                  link->gattReads.push_back({path, {}, services ? serviceInterface : characteristicInterface});
                  if (services) link->gattReads.push_back({path, QStringLiteral("char"), {}});
                }
              }
              readNextGatt(*link);
            }));
}

// Every read answered: the link moves on with what they found.
void BluezLinks::gattRead(Link& link) {
  if (const auto* device = objects_.device(link.devicePath);
      device && isUp(link, *device) &&
      !objects_.characteristicPath(link.devicePath, kavrelServiceUuid, kavrelCharacteristicUuid).isEmpty()) {
    link.gattFound = true;
  }
  enter(link, LinkState::AwaitingGatt);
  progress(link);
}

// What bluetoothd says when it refuses a link is about that adapter and its
// radio (no free link slot, an aborted attempt, no answer): the same request
// goes on to the next adapter that hears the device, within its deadline.
void BluezLinks::refused(Link& link, const QString& why, bool mayPass) {
  const QString adapterPath = parentPath(link.devicePath);
  // An adapter that refuses while it holds links of ours may have no slot
  // left: others with room come first until one of those links ends. No
  // text of bluetoothd says so (a full adapter reads as an aborted attempt),
  // so a refusal at the count of links at which it refused another device
  // says it.
  const std::size_t others = linksOn(adapterPath) - 1;
  const auto full = fullAt_.find(adapterPath);
  const bool knownFull =
      others > 0 && full != fullAt_.end() && full->second.links == others && full->second.refused != link.deviceId;
  if (others > 0) fullAt_[adapterPath] = {others, link.deviceId};
  link.refusals[nodeName(adapterPath)] = why;
  if (knownFull || !mayPass || !passes(why)) link.lasting.insert(nodeName(adapterPath));
  link.lastPath = link.devicePath;
  lookAgain(link);
}

// Every adapter that hears the device has refused it: where a refusal may
// pass, the same request tries again after a pause, once bluetoothd has the
// device disconnected, and the model still sees one outcome. The reasons
// are kept for the line should the last attempt fail too.
bool BluezLinks::retryLater(Link& link) {
  const bool anyPasses = std::any_of(link.refusals.begin(), link.refusals.end(),
                                     [&](const auto& refusal) { return !link.lasting.count(refusal.first); });
  const std::chrono::milliseconds pause = options_.connectRetryPause * (1 << link.retries);
  if (!anyPasses || link.retries >= options_.connectRetries || timers_.clock().now() + pause >= link.setUpBy)
    return false;
  ++link.retries;
  link.retryAt = timers_.clock().now() + pause;
  timers_.after(pause, lifetime_.guard([this, weak = std::weak_ptr<Link>(link.shared_from_this())] { retry(weak); }));
  return true;
}

void BluezLinks::retry(const std::weak_ptr<Link>& weak) {
  const auto link = weak.lock();
  if (!link || link->state != LinkState::Finding || find(link->deviceId) != link.get()) return;
  // bluetoothd still has the last attempt's device linked: it is to report
  // it disconnected first.
  if (const BluezObjects::Device* device = objects_.device(link->lastPath); device && device->linked()) {
    link->retryAt = timers_.clock().now() + options_.connectRetryPause;
    timers_.after(options_.connectRetryPause, lifetime_.guard([this, weak] { retry(weak); }));
    return;
  }
  link->retryAt = {};
  std::erase_if(link->refusals, [&](const auto& refusal) { return !link->lasting.count(refusal.first); });
  look(*link);
}

// Back to finding an adapter for the device; a late answer for the attempt
// before is stale.
void BluezLinks::lookAgain(Link& link) {
  link.attempt.renew();
  enter(link, LinkState::Finding);
  link.devicePath.clear();
  look(link);
}

// A link that goes down while it is being set up is tried once more on the
// same adapter: a link left over from before bluetoothd restarted (the
// kernel keeps it, bluetoothd adopts it and then drops it) answers a
// Connect at once and goes down a moment later.
void BluezLinks::wentDown(Link& link) {
  if (link.droppedInSetUp++ > 0) {
    refused(link, QStringLiteral("the link went down while it was being set up"));
    return;
  }
  lookAgain(link);
}

void BluezLinks::onDeviceChanged(const QString& devicePath) {
  Link* link = onPath(devicePath);
  const BluezObjects::Device* device = objects_.device(devicePath);
  if (!link || !device || link->state == LinkState::Connecting) return;
  if (settingUp(link->state)) {
    if (isUp(*link, *device)) {
      progress(*link);
    } else {
      wentDown(*link);
    }
  } else if (!isUp(*link, *device)) {
    if (link->writes) link->writes->drop(QStringLiteral("the link went down"));
    end(*link);
  }
}

void BluezLinks::onDeviceRemoved(const QString& devicePath) {
  Link* link = onPath(devicePath);
  if (!link) return;
  if (link->state == LinkState::Closing) {
    end(*link);
    return;
  }
  const QString adapterPath = parentPath(devicePath);
  if (!objects_.adapter(adapterPath)) {
    fail(*link, QStringLiteral("adapter %1 was removed").arg(nodeName(adapterPath)));
  } else if (link->state == LinkState::Ready) {
    // Its adapter may be on its way out too (unplugged): name it either way.
    fail(*link, QStringLiteral("bluetoothd removed the device from adapter %1").arg(nodeName(adapterPath)));
  } else {
    // Forgotten while being connected: look for it again within the deadline.
    lookAgain(*link);
  }
}

// Switched off, an adapter ends its links and refuses every call; bluetoothd
// never answers a Connect that was under way there: it goes on elsewhere.
void BluezLinks::onPoweredOff(const QString& adapterPath) {
  std::vector<QString> attempts;
  for (const auto& [id, link] : links_) {
    if (settingUp(link->state) && parentPath(link->devicePath) == adapterPath) attempts.push_back(id);
  }
  for (const QString& id : attempts) {
    const BluezObjects::Adapter* adapter = objects_.adapter(adapterPath);
    if (Link* attempt = find(id)) {
      refused(*attempt, adapter ? adapter->offReason() : QStringLiteral("switched off"), false);
    }
  }
}

void BluezLinks::endAll(const QString& why) {
  std::vector<Link*> ending;
  ending.reserve(links_.size());
  for (auto& [id, link] : links_) ending.push_back(link.get());
  for (Link* link : ending) {
    if (link->writes) link->writes->drop(why);
    end(*link);
  }
}

void BluezLinks::fail(Link& link, const QString& why) {
  if (link.state == LinkState::Closing) return;
  reportLater(QStringLiteral("Bluetooth: connection to %1 failed: %2").arg(link.deviceId, why));
  if (link.state != LinkState::Finding) callOff(link);
  if (link.writes) link.writes->drop(QStringLiteral("the connection failed"));
  end(link);
}

// Best effort: a Connect left to bluetoothd would connect behind the
// application's back, and a half-open link keeps the device from advertising.
void BluezLinks::callOff(const Link& link) {
  if (!objects_.device(link.devicePath) || bus_.presence() != BluezBus::Presence::Up) return;
  bus_.call(link.devicePath, deviceInterface, QStringLiteral("Disconnect"), {}, options_.serviceTimeout,
            [](const BusMessage&) {});
}

void BluezLinks::end(Link& link) {
  const QString id = link.deviceId;
  link.deadline.stop();
  links_.erase(id);  // `link` may be gone from here on
  listener_.soughtChanged();
  timers_.soon(lifetime_.guard([this, id] { listener_.disconnected(id); }));
}

std::vector<QString> BluezLinks::devicePaths() const {
  std::vector<QString> paths;
  for (const auto& [id, link] : links_) {
    if (link->state != LinkState::Finding) paths.push_back(link->devicePath);
  }
  return paths;
}

}  // namespace platform::bluez
