// Links from the connect to their end: finding an adapter, connecting,
// pausing before another attempt, and ending; the setting up once linked is
// in BluezLinkSetUp.cpp, the attempts' rules in ConnectRetry. Each event's
// function reads as its row of the table in BluezLinks.h.
#include "platform/ble/bluez/BluezLinks.h"

#include <QVariantMap>

#include <algorithm>

#include "platform/ble/bluez/BluezReplies.h"
#include "platform/ble/bluez/LinuxKernel.h"
#include "platform/errors/ErrorHandler.h"
#include "platform/time/ReportLater.h"

namespace platform::bluez {
namespace {

// How long a connected device may take to say its services are resolved
// before its GATT objects are looked up directly.
constexpr std::chrono::milliseconds gattGrace{3000};

bool settingUp(LinkState state) {
  return state == LinkState::Resolving || state == LinkState::ReadingGatt || state == LinkState::AwaitingGatt;
}

// The link holds a device object of an adapter: from its Connect on.
bool onAnAdapter(LinkState state) { return state != LinkState::Finding && state != LinkState::Paused; }

}  // namespace

BluezLinks::BluezLinks(BluezBus& bus, const BluezObjects& objects, Timers& timers, const Options& options,
                       Listener listener)
    : bus_(bus),
      objects_(objects),
      timers_(timers),
      options_(options),
      retry_{1 + options.connectRetries, options.connectRetryPause},
      keepsFailedAttempts_(options.kernelKeepsFailedAttempts.value_or(keepsFailedAttempts(kernelRelease()))),
      listener_(std::move(listener)) {}

BluezLinks::~BluezLinks() = default;

BluezLinks::Link* BluezLinks::find(const QString& deviceId) const {
  const auto it = links_.find(deviceId);
  return it == links_.end() ? nullptr : it->second.get();
}

BluezLinks::Link* BluezLinks::onPath(const QString& devicePath) const {
  for (const auto& [id, link] : links_) {
    if (onAnAdapter(link->state) && link->devicePath == devicePath) return link.get();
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
  // A pause keeps discovery running: the next round looks for the device.
  return std::any_of(links_.begin(), links_.end(), [](const auto& entry) {
    return entry.second->state == LinkState::Finding || entry.second->state == LinkState::Paused;
  });
}

std::chrono::milliseconds BluezLinks::setUpLeft(const Link& link) const {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(link.setUpBy - timers_.clock().now());
  return std::max(left, std::chrono::milliseconds(1));
}

QString BluezLinks::onAdapter(const Link& link, const QString& why) const {
  if (!onAnAdapter(link.state)) return why;
  return nodeName(parentPath(link.devicePath)) + QStringLiteral(": ") + why;
}

void BluezLinks::enter(Link& link, LinkState state, std::optional<std::chrono::milliseconds> wait) {
  link.state = state;
  const unsigned entered = ++link.entered;
  if (state != LinkState::ReadingGatt) link.gatt.reset();
  if (state == LinkState::Ready) {
    link.deadline.stop();
    return;
  }
  if (!wait) wait = setUpLeft(link);
  if (state == LinkState::Closing) wait = options_.writeTimeout;
  if (state == LinkState::Resolving) wait = std::min({*wait, gattGrace, options_.connectTimeout / 3});
  // An answer that came while the thread was busy is taken before the
  // deadline counts as missed; it may have moved the link on.
  link.deadline.start(*wait, lifetime_.guard([this, weak = std::weak_ptr<Link>(link.shared_from_this()), entered] {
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
    case LinkState::Paused: resume(link); return;
    case LinkState::Closing: end(link); return;  // bluetoothd never said the link went down: give it up all the same
    case LinkState::Resolving:
      // Its GATT objects may be there unannounced (a cache, or a daemon that
      // does not signal them): asked for after a while.
      if (timers_.clock().now() < link.setUpBy) {
        readGatt(link);
        return;
      }
      break;
    case LinkState::Ready: return;
    case LinkState::Connecting:
      if (keepsFailedAttempts_) {
        // Maybe an attempt the controller failed, which this kernel keeps:
        // what the operator can do about it, since the service must not
        // switch off an adapter that other links and programs use.
        const QString adapter = nodeName(parentPath(link.devicePath));
        fail(link, onAdapter(link, noAnswerWithin(options_.connectTimeout)) +
                       QStringLiteral(" (if more connects through %1 go unanswered, switch Bluetooth off and on: "
                                      "this system's kernel keeps a failed attempt until then)")
                           .arg(adapter));
        return;
      }
      break;
    case LinkState::ReadingGatt:
    case LinkState::AwaitingGatt: break;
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
  auto created = std::make_shared<Link>(deviceId, timers_.clock(), retry_);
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
    if (Link* link = find(id); link && link->state == LinkState::Finding) look(*link);  // an earlier one may have ended
  }
}

// Only a link that is looking: a paused one waits for its own timer,
// however often the device is heard meanwhile.
void BluezLinks::onHeard(const QString& deviceId) {
  if (Link* waiting = find(deviceId); waiting && waiting->state == LinkState::Finding) look(*waiting);
}

std::size_t BluezLinks::linksOn(const QString& adapterPath) const {
  return static_cast<std::size_t>(std::count_if(links_.begin(), links_.end(), [&](const auto& entry) {
    const Link& other = *entry.second;
    return onAnAdapter(other.state) && parentPath(other.devicePath) == adapterPath;
  }));
}

// A device that bluetoothd has forgotten (it drops one seen only in
// discovery about 30 s after discovery ends) is waited for while a
// discovery of this service runs.
void BluezLinks::look(Link& link) {
  if (link.state != LinkState::Finding || !bus_.knowsObjects()) return;
  std::vector<AdapterView> adapters;
  for (const auto& [adapterPath, adapter] : objects_.adapters()) {
    AdapterView view;
    view.name = adapter.name;
    view.powered = adapter.powered;
    view.offReason = adapter.offReason();
    view.devicePath = objects_.devicePath(adapterPath, link.deviceId);
    if (!view.devicePath.isEmpty()) {
      const BluezObjects::Device* device = objects_.device(view.devicePath);
      view.heard = device->rssi.has_value();
      view.rssi = device->rssi.value_or(-127);
      view.linked = device->linked();
      view.deviceTaken = onPath(view.devicePath) != nullptr;
    }
    view.links = linksOn(adapterPath);
    view.fullAt = limits_.fullAt(adapterPath);
    adapters.push_back(view);
  }
  const AdapterChoice choice = chooseAdapter(adapters, link.attempts.refusals());
  switch (choice.outcome) {
    case AdapterChoice::Outcome::Fail:
      if (!link.attempts.refusals().empty() && pause(link)) return;
      fail(link, choice.why);
      return;
    case AdapterChoice::Outcome::Connect:
      if (!link.attempts.mayAttempt()) {
        fail(link, link.attempts.lastWords());
        return;
      }
      connectTo(link, choice.devicePath);
      break;
    case AdapterChoice::Outcome::Wait: break;
  }
  listener_.soughtChanged();
}

// Also how a link takes over a device that bluetoothd has linked already:
// bluetoothd answers a Connect of a linked device at once.
void BluezLinks::connectTo(Link& link, const QString& devicePath) {
  link.devicePath = devicePath;
  tried_.insert(link.deviceId);
  link.attempts.attempted();
  enter(link, LinkState::Connecting);
  link.connectAnswered = false;
  link.gattFound = false;
  // A little longer than the deadline, which is what ends the attempt.
  bus_.call(devicePath, deviceInterface, QStringLiteral("Connect"), {}, setUpLeft(link) + std::chrono::seconds(1),
            lifetime_.guard([this, current = current(link)](const BusMessage& reply) {
              if (const auto link = current(); link && link->state == LinkState::Connecting) answered(*link, reply);
            }));
  listener_.connecting(parentPath(devicePath));
}

void BluezLinks::answered(Link& link, const BusMessage& reply) {
  if (isError(reply) && reply.errorName() != QLatin1String("org.bluez.Error.AlreadyConnected")) {
    // bluetoothd goes on with a Connect it did not answer in time.
    if (isNoAnswer(reply.errorName())) callOff(link.devicePath);
    refused(link, reason(reply, options_.connectTimeout));
    return;
  }
  linkUp(link);
}

// What bluetoothd says when it refuses a link is about that adapter and its
// radio (no free link slot, an aborted attempt, no answer): the same request
// goes on to the next adapter that hears the device, within its deadline.
void BluezLinks::refused(Link& link, const QString& why, bool passable) {
  // An adapter that refuses while it holds links of ours may have no slot
  // left (a full adapter reads as an aborted attempt): others with room come
  // first until one of those links ends.
  const QString adapterPath = parentPath(link.devicePath);
  const std::size_t others = linksOn(adapterPath) - 1;
  const bool full = limits_.refusedHolding(adapterPath, others, link.deviceId);
  link.attempts.refused(nodeName(adapterPath), why, others, full || !passable);
  lookAgain(link);
}

// Every adapter that hears the device has refused it: where a refusal may
// pass, the same request tries again after a pause, and the model still
// sees one outcome. The reasons are kept for the line should the last
// attempt fail too.
bool BluezLinks::pause(Link& link) {
  const auto wait = link.attempts.pause(timers_.clock().now(), link.setUpBy);
  if (!wait) return false;
  enter(link, LinkState::Paused, wait);
  return true;
}

// The pause is over: bluetoothd may have the device linked still or again
// (taken over), or the next round begins with the refusals that may pass
// forgotten.
void BluezLinks::resume(Link& link) {
  if (const std::vector<QString> linked = objects_.devicePaths(link.deviceId, true); !linked.empty()) {
    connectTo(link, linked.front());
    return;
  }
  link.attempts.nextRound();
  enter(link, LinkState::Finding);
  look(link);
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
  if (link.droppedInSetUp) {
    refused(link, QStringLiteral("the link went down while it was being set up"));
    return;
  }
  link.droppedInSetUp = true;
  lookAgain(link);
}

void BluezLinks::onDeviceChanged(const QString& devicePath) {
  const BluezObjects::Device* device = objects_.device(devicePath);
  if (!device) return;
  Link* link = find(device->address);
  if (!link) {
    if (device->linked()) linkedUnasked(devicePath, device->address);
    return;
  }
  switch (link->state) {
    case LinkState::Finding:
    case LinkState::Paused:
      if (device->linked()) connectTo(*link, devicePath);
      return;
    case LinkState::Resolving:
    case LinkState::ReadingGatt:
    case LinkState::AwaitingGatt:
      if (link->devicePath != devicePath) return;
      if (isUp(*link, *device)) {
        progress(*link);
      } else {
        wentDown(*link);
      }
      return;
    case LinkState::Ready:
      if (link->devicePath != devicePath || isUp(*link, *device)) return;
      if (link->writes) link->writes->drop(QStringLiteral("the link went down"));
      end(*link);
      return;
    case LinkState::Connecting:
      // Linked through another adapter meanwhile: a display holds one link,
      // so this attempt is called off and that link taken over. Otherwise
      // the Connect's answer decides.
      if (link->devicePath != devicePath && device->linked()) {
        callOff(link->devicePath);
        link->attempt.renew();
        connectTo(*link, devicePath);
      }
      return;
    case LinkState::Closing: return;
  }
}

// Not said: the connect it belonged to said its outcome and its line.
void BluezLinks::linkedUnasked(const QString& devicePath, const QString& deviceId) {
  if (tried_.count(deviceId)) callOff(devicePath);  // else not ours: another program's link
}

// bluetoothd, started again, adopts the links the kernel kept; those of
// ours ended when it went.
void BluezLinks::onLoaded() {
  for (const QString& id : tried_) {
    if (!find(id)) takeDown(id);
  }
}

void BluezLinks::takeDown(const QString& deviceId, const QString& exceptPath) {
  for (const QString& path : objects_.devicePaths(deviceId, true)) {
    if (path != exceptPath) callOff(path);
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
  } else if (link->state == LinkState::Connecting) {
    // bluetoothd forgets a device it only heard as soon as a connect to it
    // fails (seen with a controller at its link limit), before it answers
    // the Connect: a refusal like any other, paused before the next.
    refused(*link, QStringLiteral("bluetoothd forgot the device as its connect failed"));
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
    if ((link->state == LinkState::Connecting || settingUp(link->state)) && parentPath(link->devicePath) == adapterPath)
      attempts.push_back(id);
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
  if (onAnAdapter(link.state)) {
    callOff(link.devicePath);
    link.calledOff = link.devicePath;
  }
  if (link.writes) link.writes->drop(QStringLiteral("the connection failed"));
  end(link);
}

// Best effort: a Connect left to bluetoothd would connect behind the
// application's back, and a half-open link keeps the device from advertising.
void BluezLinks::callOff(const QString& devicePath) {
  if (!objects_.device(devicePath) || bus_.presence() != BluezBus::Presence::Up) return;
  bus_.call(devicePath, deviceInterface, QStringLiteral("Disconnect"), {}, options_.serviceTimeout,
            [](const BusMessage&) {});
}

void BluezLinks::end(Link& link) {
  const QString id = link.deviceId;
  link.deadline.stop();
  // Linked as it ended (another program's Connect while this one closed):
  // taken down. bluetoothd linking it later is taken down as it says so.
  takeDown(id, link.calledOff);
  links_.erase(id);  // `link` may be gone from here on
  listener_.soughtChanged();
  timers_.soon(lifetime_.guard([this, id] { listener_.disconnected(id); }));
}

// Every object of a device tried, not only those known to be linked:
// bluetoothd may have linked one without saying so yet (it need never signal
// `Connected`), and a Disconnect of an unlinked device is answered at once.
std::vector<QString> BluezLinks::devicePaths() const {
  std::vector<QString> paths;
  for (const QString& id : tried_) {
    const std::vector<QString> objects = objects_.devicePaths(id);
    paths.insert(paths.end(), objects.begin(), objects.end());
  }
  return paths;
}

}  // namespace platform::bluez
